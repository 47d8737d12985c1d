// The stream reader against real RTSP servers, in a private network namespace
// (tests/e2e/in-private-netns): GStreamer's RTSP server over TLS and in the clear (frames with
// exact timestamp steps, the summary, the server going away, a refused authorization), a small
// scripted server for the faults a real one does not make (RTP gaps, nonsense, a close in the
// middle of a frame), bad command lines and the end by SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarvel/core/child_process.h"
#include "quarvel/core/run_process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using quarvel::ChildProcess;
using quarvel::OutputRoute;
using quarvel::testkit::contains;
using quarvel::testkit::dist_dir;
using quarvel::testkit::lines_of;
using quarvel::testkit::read_file;
using quarvel::testkit::ScratchDir;
using Clock = std::chrono::steady_clock;

#ifdef QUARVEL_SANITIZED_BUILD
constexpr auto END_WITHIN = std::chrono::milliseconds(1000);
#else
constexpr auto END_WITHIN = std::chrono::milliseconds(100);
#endif

constexpr int TLS_PORT = 18322;
constexpr int PLAIN_PORT = 18554;

fs::path dorvik_bin() {
    return dist_dir() / "tools" / "bin" / "dorvik";
}

std::string url(bool tls, int port, const std::string& stream_id) {
    return std::string(tls ? "rtsps" : "rtsp") + "://127.0.0.1:" + std::to_string(port) +
           "/cam?quarvel_stream_id=" + stream_id + "&stream=0";
}

bool wait_for(const std::function<bool()>& condition, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A running child with its output in files; SIGTERM and reaping when it goes.
class Program {
public:
    Program(const ScratchDir& scratch, const std::string& name, std::vector<std::string> argv) {
        _output = scratch.path() / (name + ".out");
        _errors = scratch.path() / (name + ".err");
        quarvel::StartOptions options;
        options.stdout_route = OutputRoute::file(_output.string());
        options.stderr_route = OutputRoute::file(_errors.string());
        _child.emplace(ChildProcess::start(argv, options));
    }
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    std::string output() const { return read_file(_output); }
    std::string errors() const { return read_file(_errors); }
    // The exit code once ended within `limit`.
    std::optional<int> wait_end(Clock::duration limit) {
        std::optional<int> code;
        wait_for([&] { return (code = _child->poll()).has_value(); }, limit);
        return code;
    }
    void stop() {
        if (_child && !_child->poll()) {
            _child->terminate();
            wait_end(std::chrono::seconds(5));
        }
    }
    pid_t pid() const { return _child->pid(); }

private:
    fs::path _output;
    fs::path _errors;
    std::optional<ChildProcess> _child;
};

// GStreamer's RTSP server (tests/e2e/gst_rtsp_server.py) with a live 30 fps test pattern.
class GStreamerServer : public Program {
public:
    GStreamerServer(const ScratchDir& scratch, int port, std::vector<std::string> extra)
        : Program(scratch, "gst" + std::to_string(port), [&] {
              std::vector<std::string> argv = {"/usr/bin/python3",
                                               QUARVEL_SOURCE_DIR "/tests/e2e/gst_rtsp_server.py",
                                               "--port", std::to_string(port)};
              argv.insert(argv.end(), extra.begin(), extra.end());
              return argv;
          }()) {
        if (!wait_for([&] { return contains(output(), "ready"); }, std::chrono::seconds(20))) {
            ADD_FAILURE() << "the GStreamer server did not start: " << errors();
        }
    }
};

class Dorvik : public Program {
public:
    Dorvik(const ScratchDir& scratch, std::vector<std::string> arguments)
        : Program(scratch, "dorvik", [&] {
              arguments.insert(arguments.begin(), dorvik_bin().string());
              return arguments;
          }()) {}

    // The frame timestamps per stream id, in order.
    std::map<std::string, std::vector<long long>> frames() const {
        std::map<std::string, std::vector<long long>> frames;
        for (const auto& line : lines_of(output())) {
            const auto id = line.find("quarvel_stream_id=");
            const auto stamp = line.find(" frame timestamp ");
            if (id != std::string::npos && stamp != std::string::npos &&
                !contains(line, "WARNING")) {
                const auto id_end = line.find('&', id);
                frames[line.substr(id + 18, id_end - id - 18)].push_back(
                    std::stoll(line.substr(stamp + 17)));
            }
        }
        return frames;
    }
    std::vector<std::string> lines_with(const std::string& part) const {
        std::vector<std::string> found;
        for (const auto& line : lines_of(output())) {
            if (contains(line, part)) {
                found.push_back(line);
            }
        }
        return found;
    }
};

void expect_exact_steps(const std::vector<long long>& timestamps, std::size_t at_least) {
    ASSERT_GE(timestamps.size(), at_least);
    for (std::size_t i = 1; i < timestamps.size(); ++i) {
        const long long step = timestamps[i] - timestamps[i - 1];
        ASSERT_TRUE(step == 33333 || step == 33334) << "step " << step << " at frame " << i;
    }
}

TEST(DorvikE2E, ReadsGStreamerOverTlsAndInTheClearUntilTheServerGoes) {
    ScratchDir scratch;
    const fs::path key = scratch.path() / "key.pem";
    const fs::path cert = scratch.path() / "cert.pem";
    const auto made = quarvel::run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048",
                                            "-nodes", "-keyout", key.string(), "-out",
                                            cert.string(), "-days", "1", "-subj", "/CN=box"});
    ASSERT_EQ(made.returncode, 0) << made.stderr_data;
    const fs::path both = scratch.write("both.pem", read_file(cert) + read_file(key));
    GStreamerServer tls_server(scratch, TLS_PORT, {"--cert", both.string()});
    GStreamerServer plain_server(scratch, PLAIN_PORT, {});
    Dorvik dorvik(scratch,
                  {"--timestamps", "--disable-restart", "-s", "127.0.0.1", "--token", "t0k3n",
                   "--url", url(true, TLS_PORT, "live000"), "--url", url(true, TLS_PORT, "live001"),
                   "--url", url(false, PLAIN_PORT, "plain000"), "--count", "3"});
    const std::string healthy = "working sessions 3, failed 0, bytes read";
    ASSERT_TRUE(
        wait_for([&] { return !dorvik.lines_with(healthy).empty(); }, std::chrono::seconds(15)))
        << dorvik.output();
    EXPECT_TRUE(dorvik.lines_with("WARNING").empty()) << dorvik.output();
    const auto frames = dorvik.frames();
    for (const char* id : {"live000", "live001", "plain000"}) {
        SCOPED_TRACE(id);
        expect_exact_steps(frames.count(id) ? frames.at(id) : std::vector<long long>{}, 60);
    }

    tls_server.stop();
    ASSERT_TRUE(wait_for([&] { return dorvik.lines_with("failed 2,").size() > 0; },
                         std::chrono::seconds(15)))
        << dorvik.output();
    for (const char* id : {"live000", "live001"}) {
        const auto warnings = dorvik.lines_with("WARNING: " + url(true, TLS_PORT, id));
        ASSERT_EQ(warnings.size(), 1U) << dorvik.output();
        EXPECT_TRUE(contains(warnings[0], "session closed by the server")) << warnings[0];
    }
    EXPECT_TRUE(dorvik.lines_with("WARNING: " + url(false, PLAIN_PORT, "plain000")).empty());

    const auto signalled = Clock::now();
    ::kill(dorvik.pid(), SIGTERM);
    const auto code = dorvik.wait_end(std::chrono::seconds(2));
    const auto took = Clock::now() - signalled;
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_LT(took, END_WITHIN)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(DorvikE2E, ARefusedAuthorizationIsAWarningAndAFailedSession) {
    ScratchDir scratch;
    GStreamerServer server(scratch, PLAIN_PORT, {"--user", "admin", "--password", "right"});
    Dorvik dorvik(scratch,
                  {"--timestamps", "--disable-restart", "-s", "127.0.0.1", "-u", "admin", "-p",
                   "wrong", "--url", url(false, PLAIN_PORT, "live000"), "--count", "1"});
    ASSERT_TRUE(
        wait_for([&] { return !dorvik.lines_with("failed 1,").empty(); }, std::chrono::seconds(10)))
        << dorvik.output();
    const auto warnings = dorvik.lines_with("WARNING: ");
    ASSERT_EQ(warnings.size(), 1U) << dorvik.output();
    EXPECT_TRUE(contains(warnings[0], "401")) << warnings[0];
    EXPECT_TRUE(dorvik.frames().empty());
}

// A one-connection RTSP server on an ephemeral port that answers the setup of a session and
// then sends what the test scripted. A scripted reply to a method takes the place of the usual
// one, with "{cseq}" standing for the request's CSeq.
class ScriptedServer {
public:
    explicit ScriptedServer(std::string after_play, std::map<std::string, std::string> replies = {})
        : _after_play(std::move(after_play)), _replies(std::move(replies)) {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(_listener, 1);
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
        _thread = std::thread([this] { _serve(); });
    }
    ~ScriptedServer() {
        ::shutdown(_listener, SHUT_RDWR);
        if (_connection >= 0) {
            ::shutdown(_connection, SHUT_RDWR);
        }
        _thread.join();
        ::close(_listener);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    int port() const { return _port; }
    // The heads of the requests read so far.
    std::vector<std::string> requests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }

private:
    void _serve() {
        _connection = ::accept(_listener, nullptr, nullptr);
        if (_connection < 0) {
            return;
        }
        std::string input;
        char buffer[4096];
        while (true) {
            const auto end = input.find("\r\n\r\n");
            if (end == std::string::npos) {
                const ssize_t count = ::recv(_connection, buffer, sizeof buffer, 0);
                if (count <= 0) {
                    break;
                }
                input.append(buffer, static_cast<std::size_t>(count));
                continue;
            }
            const std::string request = input.substr(0, end);
            input.erase(0, end + 4);
            {
                std::lock_guard lock(_mutex);
                _requests.push_back(request);
            }
            const auto cseq_at = request.find("CSeq: ");
            const std::string cseq =
                request.substr(cseq_at + 6, request.find('\r', cseq_at) - cseq_at - 6);
            const std::string method = request.substr(0, request.find(' '));
            if (const auto scripted = _replies.find(method); scripted != _replies.end()) {
                std::string reply = scripted->second;
                if (const auto at = reply.find("{cseq}"); at != std::string::npos) {
                    reply.replace(at, 6, cseq);
                }
                _send(reply);
                continue;
            }
            _send(_reply(method, cseq));
            if (request.starts_with("PLAY ")) {
                _send(_after_play);
                if (_after_play.ends_with("<close>")) {
                    break;
                }
            }
        }
        ::close(std::exchange(_connection, -1));
    }
    static std::string _reply(const std::string& method, const std::string& cseq) {
        std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
        if (method == "DESCRIBE") {
            const std::string sdp =
                "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";
            return reply + "Content-Type: application/sdp\r\nContent-Length: " +
                   std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        }
        if (method == "SETUP") {
            reply += "Session: 42;timeout=60\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n";
        }
        return reply + "\r\n";
    }
    void _send(std::string data) {
        if (data.ends_with("<close>")) {
            data.resize(data.size() - 7);
        }
        ::send(_connection, data.data(), data.size(), MSG_NOSIGNAL);
    }

    std::string _after_play;
    std::map<std::string, std::string> _replies;
    mutable std::mutex _mutex;
    std::vector<std::string> _requests;
    int _listener = -1;
    int _connection = -1;
    int _port = 0;
    std::thread _thread;
};

// One interleaved RTP packet with a single-NAL payload (an IDR slice) and the marker set.
std::string rtp_frame(std::uint16_t sequence, std::uint32_t timestamp) {
    std::string packet = std::string("\x80\xe0", 2);
    packet += static_cast<char>(sequence >> 8);
    packet += static_cast<char>(sequence & 0xff);
    for (int shift = 24; shift >= 0; shift -= 8) {
        packet += static_cast<char>((timestamp >> shift) & 0xff);
    }
    packet += std::string("\x00\x00\x00\x07", 4);
    packet += std::string("\x65\x88\x84\x00", 4);
    return std::string("$\x00", 2) + static_cast<char>(packet.size() >> 8) +
           static_cast<char>(packet.size() & 0xff) + packet;
}

TEST(DorvikE2E, FaultsOfTheServerAreWarningsNeverCrashesOrHangs) {
    struct Case {
        std::string name;
        std::string after_play;
        std::string warning;
        std::vector<long long> frames;
        bool fails;
    };
    const std::vector<Case> cases = {
        {"rtp gap",
         rtp_frame(1, 3000) + rtp_frame(2, 6000) + rtp_frame(5, 15000),
         "lost 2 RTP packet(s)",
         {33333, 66666},
         false},
        {"nonsense",
         rtp_frame(1, 3000) + "HELLO THERE\r\n",
         "bad reply from the server",
         {33333},
         true},
        {"close mid-frame",
         rtp_frame(1, 3000) + rtp_frame(2, 6000).substr(0, 9) + "<close>",
         "session closed by the server",
         {33333},
         true},
        {"wrap",
         rtp_frame(7, 0xffffffffU - 1000) + rtp_frame(8, 1999),
         "",
         {47721847722, 47721881055},
         false},
    };
    for (const auto& [name, after_play, warning, frames, fails] : cases) {
        SCOPED_TRACE(name);
        ScratchDir scratch;
        ScriptedServer server(after_play);
        Dorvik dorvik(scratch, {"--timestamps", "--disable-restart", "--url",
                                url(false, server.port(), "x")});
        const std::string summary =
            fails ? "working sessions 0, failed 1," : "working sessions 1, failed 0,";
        ASSERT_TRUE(
            wait_for([&] { return !dorvik.lines_with(summary).empty(); }, std::chrono::seconds(10)))
            << dorvik.output();
        const auto warnings = dorvik.lines_with("WARNING: ");
        if (warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << dorvik.output();
        } else {
            ASSERT_EQ(warnings.size(), 1U) << dorvik.output();
            EXPECT_TRUE(contains(warnings[0], warning)) << warnings[0];
        }
        EXPECT_EQ(dorvik.frames()["x"], frames);
    }
}

// What a server may put into the text that dorvik quotes, and how dorvik's lines show it.
const std::string HOSTILE =
    std::string("\x1b]0;owned\x07\x1b[31m\rx\xc2\x9b") + "2J\x9b" + "1m" + '\0' + '!';
const std::string HOSTILE_SHOWN = "\\x1b]0;owned\\x07\\x1b[31m\\rx\\x9b2J\\x9b1m\\x00!";

// Whether `text` holds a control character other than line feeds, C1 included.
bool has_control_chars(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n') || byte == 0x7f || (byte >= 0x80 && byte <= 0x9f)) {
            return true;
        }
    }
    return false;
}

TEST(DorvikE2E, ControlCharactersThatTheServerSendsAreEscapedInTheWarning) {
    struct Case {
        std::string name;
        std::string describe_reply;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"reason phrase", "RTSP/1.0 404 Not " + HOSTILE + "\r\nCSeq: {cseq}\r\n\r\n",
         ": DESCRIBE failed: 404 Not " + HOSTILE_SHOWN},
        {"CSeq", "RTSP/1.0 200 OK\r\nCSeq: 9" + HOSTILE + "\r\n\r\n",
         ": the reply to DESCRIBE has CSeq 9" + HOSTILE_SHOWN + ", not "},
        {"Content-Length",
         "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-Length: 5" + HOSTILE + "\r\n\r\n",
         ": bad reply from the server: reply body length '5" + HOSTILE_SHOWN + "' is not a number"},
    };
    for (const auto& [name, describe_reply, warning] : cases) {
        SCOPED_TRACE(name);
        ScratchDir scratch;
        ScriptedServer server("", {{"DESCRIBE", describe_reply}});
        Dorvik dorvik(scratch, {"--timestamps", "--disable-restart", "--url",
                                url(false, server.port(), "x")});
        ASSERT_TRUE(wait_for([&] { return !dorvik.lines_with("failed 1,").empty(); },
                             std::chrono::seconds(10)))
            << dorvik.output();
        const auto warnings = dorvik.lines_with("WARNING: ");
        ASSERT_EQ(warnings.size(), 1U) << dorvik.output();
        EXPECT_TRUE(
            contains(warnings[0], "dorvik: WARNING: " + url(false, server.port(), "x") + warning))
            << warnings[0];
        EXPECT_FALSE(has_control_chars(dorvik.output())) << dorvik.output();
        EXPECT_FALSE(has_control_chars(dorvik.errors())) << dorvik.errors();
    }
}

// The token and the password come on the command line, which every user of the host can
// read: once read, they are overwritten there, and the sessions still carry them.
TEST(DorvikE2E, TheSecretsLeaveTheCommandLineOnceRead) {
    struct Case {
        std::string name;
        std::vector<std::string> credentials;
        std::string secret;
        std::string authorization;
    };
    const std::vector<Case> cases = {
        {"token",
         {"--token", "s3cret-token"},
         "s3cret-token",
         "Authorization: Bearer s3cret-token"},
        {"token attached",
         {"--token=s3cret-token"},
         "s3cret-token",
         "Authorization: Bearer s3cret-token"},
        // base64("admin:s3cret-pw")
        {"password",
         {"-u", "admin", "-p", "s3cret-pw"},
         "s3cret-pw",
         "Authorization: Basic YWRtaW46czNjcmV0LXB3"},
    };
    for (const auto& [name, credentials, secret, authorization] : cases) {
        SCOPED_TRACE(name);
        ScratchDir scratch;
        ScriptedServer server(rtp_frame(1, 3000));
        std::vector<std::string> arguments = {"--timestamps", "--disable-restart"};
        arguments.insert(arguments.end(), credentials.begin(), credentials.end());
        const std::string stream = url(false, server.port(), "x");
        arguments.insert(arguments.end(), {"--url", stream, "--count", "1"});
        Dorvik dorvik(scratch, arguments);
        // A frame line comes after the command line was read.
        ASSERT_TRUE(wait_for([&] { return !dorvik.frames().empty(); }, std::chrono::seconds(10)))
            << dorvik.output() << dorvik.errors();
        std::string command_line = read_file("/proc/" + std::to_string(dorvik.pid()) + "/cmdline");
        std::replace(command_line.begin(), command_line.end(), '\0', ' ');
        EXPECT_FALSE(contains(command_line, secret)) << command_line;
        EXPECT_TRUE(contains(command_line, " --url " + stream + " --count 1")) << command_line;
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_TRUE(contains(requests.front(), authorization)) << requests.front();
    }
}

TEST(DorvikE2E, ABadCommandLineIsOneLineAndStatusTwo) {
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--url", "rtsps://127.0.0.1/cam", "--count", "2"},
             {"--bogus"},
             {"--url", "http://127.0.0.1/cam"},
             {"--url", "http://127.0.0.1/" + HOSTILE.substr(0, HOSTILE.size() - 2)},
         }) {
        std::vector<std::string> argv = {dorvik_bin().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto result = quarvel::run_process(argv);
        EXPECT_EQ(result.returncode, 2);
        EXPECT_TRUE(result.stdout_data.empty());
        const auto lines = lines_of(result.stderr_data);
        ASSERT_EQ(lines.size(), 1U) << result.stderr_data;
        EXPECT_TRUE(lines[0].starts_with("dorvik: ")) << lines[0];
        EXPECT_FALSE(has_control_chars(result.stderr_data)) << result.stderr_data;
    }
}

}  // namespace
