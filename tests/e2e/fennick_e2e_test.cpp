// The virtual camera tool as the server meets it, on the loopback interface of a private network
// namespace (tests/e2e/in-private-netns): its streams probed by ffprobe, the frame log's pacing
// and timestamps across file repetitions, discovery, bad starts and the end by SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quarvel/core/child_process.h"
#include "quarvel/core/run_process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using quarvel::ChildProcess;
using quarvel::OutputRoute;
using quarvel::run_process;
using quarvel::testkit::contains;
using quarvel::testkit::dist_dir;
using quarvel::testkit::read_file;
using quarvel::testkit::ScratchDir;
using Clock = std::chrono::steady_clock;

const std::string MAC1 = "92-61-00-00-00-01";
const std::string MAC2 = "92-61-00-00-00-02";

quarvel::RunOptions within(double seconds) {
    quarvel::RunOptions options;
    options.timeout_s = seconds;
    return options;
}

fs::path fennick_bin() {
    return dist_dir() / "tools" / "bin" / "fennick";
}

std::string file_list(const fs::path& high, const fs::path& low, int count) {
    return "files=\"" + high.string() + "\";secondary-files=\"" + low.string() +
           "\";count=" + std::to_string(count);
}

// A running fennick; SIGTERM and reaping when it goes.
class Fennick {
public:
    Fennick(const ScratchDir& scratch, const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {fennick_bin().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        _output = scratch.path() / "fennick.out";
        quarvel::StartOptions options;
        options.stdout_route = OutputRoute::file(_output.string());
        options.stderr_route = OutputRoute::file((scratch.path() / "fennick.err").string());
        _child.emplace(ChildProcess::start(argv, options));
        // It says so on standard output when every socket is ready.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!contains(read_file(_output), "camera(s) on")) {
            if (_child->poll() || Clock::now() > deadline) {
                ADD_FAILURE() << "fennick did not start: "
                              << read_file(scratch.path() / "fennick.err");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Fennick() {
        _child->terminate();
        wait_end(std::chrono::seconds(5));
    }
    Fennick(const Fennick&) = delete;
    Fennick& operator=(const Fennick&) = delete;

    ChildProcess& child() { return *_child; }
    // The exit code, once the process has ended within `limit`.
    std::optional<int> wait_end(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (const auto code = _child->poll()) {
                return code;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return _child->poll();
    }

private:
    fs::path _output;
    std::optional<ChildProcess> _child;
};

int connect_local(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads GET replies on several connections for `duration`, or until `*stop` is set, then closes
// them; the first bytes of each reply (its head) are kept.
std::vector<std::string> consume(const std::vector<std::string>& paths,
                                 std::chrono::milliseconds duration,
                                 const std::atomic<bool>* stop = nullptr) {
    std::vector<int> fds;
    std::vector<std::string> heads(paths.size());
    for (const auto& path : paths) {
        const int fd = connect_local(4985);
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (fd >= 0) {
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        }
        fds.push_back(fd);
    }
    std::vector<char> buffer(1 << 16);
    const auto end = Clock::now() + duration;
    while (Clock::now() < end && !(stop && *stop)) {
        std::vector<pollfd> polled;
        for (const int fd : fds) {
            polled.push_back({fd, POLLIN, 0});
        }
        ::poll(polled.data(), polled.size(), 20);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (polled[i].revents & POLLIN) {
                const ssize_t n = ::recv(fds[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0 && heads[i].size() < 256) {
                    heads[i].append(buffer.data(), static_cast<std::size_t>(n));
                }
            }
        }
    }
    for (const int fd : fds) {
        ::close(fd);
    }
    return heads;
}

struct LogLine {
    long long sent_us, due_us;
    std::string mac;
    char kind;
    long long pts_us;
    bool key;
    long long connection;
};

std::map<long long, std::vector<LogLine>> frame_log_by_connection(const fs::path& path) {
    std::map<long long, std::vector<LogLine>> lines;
    std::istringstream in(read_file(path));
    LogLine line{};
    std::string key;
    while (in >> line.sent_us >> line.due_us >> line.mac >> line.kind >> line.pts_us >> key >>
           line.connection) {
        line.key = key == "K";
        lines[line.connection].push_back(line);
    }
    return lines;
}

class FennickE2e : public ::testing::Test {
protected:
    // One-second files at the shipped rates, so a few seconds cross several repetitions.
    static void SetUpTestSuite() {
        scratch_ = new ScratchDir();
        high_ = scratch_->path() / "short high.ts";  // a blank in the path, as users have
        low_ = scratch_->path() / "short-low.ts";
        make_clip(high_, 30, 30, 10);
        make_clip(low_, 7, 7, 7);
    }
    static void TearDownTestSuite() { delete scratch_; }

    static void make_clip(const fs::path& path, int fps, int frames, int gop) {
        const auto result = run_process({"ffmpeg",
                                         "-nostdin",
                                         "-loglevel",
                                         "error",
                                         "-y",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc2=size=160x90:rate=" + std::to_string(fps),
                                         "-frames:v",
                                         std::to_string(frames),
                                         "-c:v",
                                         "libx264",
                                         "-threads",
                                         "1",
                                         "-x264-params",
                                         "keyint=" + std::to_string(gop) + ":scenecut=0:bframes=0",
                                         "-f",
                                         "mpegts",
                                         path.string()},
                                        within(60));
        ASSERT_EQ(result.returncode, 0) << result.stderr_data;
    }

    static ScratchDir* scratch_;
    static fs::path high_;
    static fs::path low_;
    ScratchDir run_dir_;
};

ScratchDir* FennickE2e::scratch_ = nullptr;
fs::path FennickE2e::high_;
fs::path FennickE2e::low_;

TEST_F(FennickE2e, StreamsAreH264AtTheirRates) {
    Fennick fennick(
        run_dir_, {"--local-interface=127.0.0.1", "--pts", "--fps-primary", "30", "--fps-secondary",
                   "7", file_list(dist_dir() / "high.ts", dist_dir() / "low.ts", 2)});
    struct Case {
        std::string url;
        std::string expected;
    };
    for (const Case& c :
         {Case{"http://127.0.0.1:4985/" + MAC1, "h264|1280|720|30/1"},
          Case{"http://127.0.0.1:4985/" + MAC2 + "?stream=1", "h264|640|360|7/1"}}) {
        SCOPED_TRACE(c.url);
        const auto probe =
            run_process({"ffprobe", "-v", "error", "-analyzeduration", "1500000", "-select_streams",
                         "v:0", "-show_entries", "stream=codec_name,width,height,r_frame_rate",
                         "-of", "compact=p=0:nk=1", c.url},
                        within(30));
        EXPECT_EQ(probe.returncode, 0) << probe.stderr_data;
        EXPECT_TRUE(contains(probe.stdout_data, c.expected)) << probe.stdout_data;
    }
    // The reply heads the server reads, and a camera beyond the count.
    const auto heads = consume({"/" + MAC1, "/92-61-00-00-00-03"}, std::chrono::milliseconds(300));
    EXPECT_TRUE(heads[0].starts_with("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n"))
        << heads[0];
    EXPECT_TRUE(heads[1].starts_with("HTTP/1.1 404 Not Found\r\n")) << heads[1];
}

constexpr double TICK_US = 12;
constexpr long long MEDIAN_LATENESS_US = 5000;

#ifdef QUARVEL_SANITIZED_BUILD
// The leak check at the exit of a sanitized build alone takes over 100 ms.
constexpr auto END_WITHIN = std::chrono::milliseconds(1000);
#else
constexpr auto END_WITHIN = std::chrono::milliseconds(100);
#endif

// Per connection: the mean interval of hand-over times, and every PTS step.
void check_connection(const std::vector<LogLine>& lines, int fps, bool unlooped, int frames) {
    ASSERT_GE(lines.size(), static_cast<std::size_t>(2 * fps));
    EXPECT_TRUE(lines.front().key);
    const double interval_us = 1e6 / fps;
    // The schedule is absolute, so exact due times plus a small typical lateness mean no drift.
    // The median, not the mean: one frame held up by a busy machine must not fail the check.
    std::vector<long long> lateness;
    for (const LogLine& line : lines) {
        lateness.push_back(line.sent_us - line.due_us);
    }
    std::nth_element(lateness.begin(), lateness.begin() + lateness.size() / 2, lateness.end());
    EXPECT_LT(lateness[lateness.size() / 2], MEDIAN_LATENESS_US);
    const double due_mean =
        double(lines.back().due_us - lines.front().due_us) / double(lines.size() - 1);
    EXPECT_NEAR(due_mean, interval_us, 1.0);
    int seams = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_GE(lines[i].sent_us, lines[i].due_us);
        const long long step = lines[i].pts_us - lines[i - 1].pts_us;
        // The file's own timestamps are whole 90 kHz ticks (11.1 us).
        const bool seam = std::abs(step - interval_us) > TICK_US;
        if (unlooped) {
            EXPECT_NEAR(step, interval_us, TICK_US) << "frame " << i;
        } else if (seam) {
            ++seams;
            EXPECT_NEAR(step, -(frames - 1) * interval_us, TICK_US) << "frame " << i;
        }
    }
    if (!unlooped) {
        EXPECT_GE(seams, 1);
    }
}

TEST_F(FennickE2e, FrameLogShowsPacingAndTimestampsAcrossSeams) {
    for (const bool unloop : {true, false}) {
        SCOPED_TRACE(unloop ? "--unloop-pts" : "without --unloop-pts");
        const fs::path log = run_dir_.path() / (unloop ? "unlooped.log" : "looped.log");
        std::vector<std::string> arguments = {"--local-interface=127.0.0.1",
                                              "--pts",
                                              "--fps-primary",
                                              "30",
                                              "--fps-secondary",
                                              "7",
                                              file_list(high_, low_, 2),
                                              "--frame-log",
                                              log.string()};
        if (unloop) {
            arguments.insert(arguments.end(),
                             {"--unloop-pts", "--shift-pts-primary-period-us", "1000000",
                              "--shift-pts-secondary-period-us", "1000000"});
        }
        {
            Fennick fennick(run_dir_, arguments);
            consume({"/" + MAC1, "/" + MAC2 + "?stream=1"}, std::chrono::milliseconds(2500));
        }
        const auto connections = frame_log_by_connection(log);
        ASSERT_EQ(connections.size(), 2u) << read_file(log);
        for (const auto& [id, lines] : connections) {
            const bool secondary = lines.front().kind == 's';
            SCOPED_TRACE(lines.front().mac + " " + lines.front().kind);
            EXPECT_EQ(lines.front().mac, secondary ? MAC2 : MAC1);
            check_connection(lines, secondary ? 7 : 30, unloop, secondary ? 7 : 30);
        }
    }
}

TEST_F(FennickE2e, BadStartsEndAtOnceWithOneLine) {
    const auto not_video = run_dir_.write("notes.ts", "these are no video frames\n");
    const fs::path mpeg2 = run_dir_.path() / "mpeg2.ts";
    ASSERT_EQ(run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                           "testsrc2=size=64x64:rate=5", "-frames:v", "5", "-c:v", "mpeg2video",
                           "-f", "mpegts", mpeg2.string()},
                          within(60))
                  .returncode,
              0);
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string says;
    };
    const std::string good_files = file_list(high_, low_, 1);
    const std::vector<std::string> base = {
        "--local-interface=127.0.0.1", "--pts", "--fps-primary", "30", "--fps-secondary", "7"};
    const auto with = [&](std::vector<std::string> extra) {
        auto v = base;
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    const std::vector<Case> cases = {
        {with({good_files, "--colour"}), 2, "unknown argument '--colour'"},
        // Control characters of an argument reach no terminal, nor a second line.
        {with({good_files,
               "--x\x1b]0;owned\x07\x1b[31m\r\xc2\x9b"
               "2J\x9b"
               "1m\n"}),
         2, "unknown argument '--x\\x1b]0;owned\\x07\\x1b[31m\\r\\x9b2J\\x9b1m\\n'"},
        {with({good_files, "--shift-pts-primary-period-us", "soon"}), 2, "whole number"},
        {with({"files=\"/nowhere/high.ts\";secondary-files=\"" + low_.string() + "\";count=1"}), 1,
         "/nowhere/high.ts"},
        {with({file_list(not_video, low_, 1)}), 1, "notes.ts"},
        {with({file_list(high_, mpeg2, 1)}), 1, "no H.264 video in"},
        {{"--local-interface=10.255.255.1", "--fps-primary", "30", "--no-secondary",
          "files=\"" + high_.string() + "\";count=1"},
         1,
         "10.255.255.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> argv = {fennick_bin().string()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const auto started = Clock::now();
        const auto result = run_process(argv, within(10));
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(result.returncode, c.status);
        EXPECT_TRUE(result.stderr_data.starts_with("fennick: ")) << result.stderr_data;
        EXPECT_EQ(std::count(result.stderr_data.begin(), result.stderr_data.end(), '\n'), 1)
            << result.stderr_data;
        EXPECT_TRUE(contains(result.stderr_data, c.says)) << result.stderr_data;
    }
}

TEST_F(FennickE2e, SigtermEndsItPromptlyWithItsSocketsClosed) {
    const fs::path log = run_dir_.path() / "frames.log";
    Fennick fennick(
        run_dir_, {"--local-interface=127.0.0.1", "--pts", "--fps-primary", "30", "--fps-secondary",
                   "7", file_list(dist_dir() / "high.ts", dist_dir() / "low.ts", 50), "--frame-log",
                   log.string()});
    std::atomic<bool> stop{false};
    std::thread reader([&stop] {
        consume({"/" + MAC1, "/" + MAC2 + "?stream=1"}, std::chrono::seconds(30), &stop);
    });
    // Frames flow once the log's periodic flush shows both connections; a fixed wait would not
    // do on a busy machine. The signal then comes well before the next flush, so the frames
    // sent since are written only by the flush at the end.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (frame_log_by_connection(log).size() < 2 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto lines_before = frame_log_by_connection(log);
    ASSERT_EQ(lines_before.size(), 2u) << "no frames reached the readers";
    const auto signalled = Clock::now();
    ::kill(fennick.child().pid(), SIGTERM);
    const auto code = fennick.wait_end(std::chrono::seconds(2));
    const auto took = Clock::now() - signalled;
    stop = true;
    reader.join();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_LT(took, END_WITHIN)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(connect_local(4985), -1);
    const auto lines_after = frame_log_by_connection(log);
    for (const auto& [id, lines] : lines_before) {
        SCOPED_TRACE("connection " + std::to_string(id));
        ASSERT_TRUE(lines_after.count(id));
        EXPECT_GT(lines_after.at(id).size(), lines.size());  // flushed at the end
    }
}

// Clients that begin a request head and then trickle it a byte every millisecond, never ending
// it: when the head limit runs out for them, their bytes keep arriving in the same batches of the
// loop as the expiry (once the cause of a crash). The tool answers them 400 and serves on.
TEST_F(FennickE2e, SurvivesHeadsTrickledUntilTheyExpire) {
    Fennick fennick(run_dir_, {"--local-interface=127.0.0.1", "--pts", "--fps-primary", "30",
                               "--no-secondary", "files=\"" + high_.string() + "\";count=1"});
    constexpr int CLIENTS = 300;
    std::vector<int> fds;
    for (int i = 0; i < CLIENTS; ++i) {
        const int fd = connect_local(4985);
        ASSERT_GE(fd, 0);
        ::send(fd, "GET /", 5, MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // The limit is 5 s, looked at once a second: every head has expired within 6 s.
    std::vector<bool> answered(fds.size(), false);
    std::size_t answers = 0;
    const auto end = Clock::now() + std::chrono::seconds(8);
    while (answers < fds.size() && Clock::now() < end && !fennick.child().poll()) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (answered[i]) {
                continue;
            }
            char reply[64];
            const ssize_t n = ::recv(fds[i], reply, sizeof reply, MSG_DONTWAIT);
            if (n > 0) {
                const std::string_view text(reply, static_cast<std::size_t>(n));
                EXPECT_TRUE(text.starts_with("HTTP/1.1 400 ")) << text;
                answered[i] = true;
                ++answers;
            } else {
                ::send(fds[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const int fd : fds) {
        ::close(fd);
    }
    ASSERT_FALSE(fennick.child().poll()) << "fennick ended under the trickle";
    EXPECT_EQ(answers, fds.size());
    const auto heads = consume({"/" + MAC1}, std::chrono::milliseconds(300));
    EXPECT_TRUE(heads[0].starts_with("HTTP/1.1 200 OK\r\n")) << heads[0];
}

// A UDP socket on the loopback interface that sends to the discovery group.
class DiscoveryClient {
public:
    DiscoveryClient() : _fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        ::setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = loopback;
        ::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    ~DiscoveryClient() { ::close(_fd); }
    DiscoveryClient(const DiscoveryClient&) = delete;
    DiscoveryClient& operator=(const DiscoveryClient&) = delete;

    void send(const std::string& datagram) {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(3702);
        ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
        ::sendto(_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&group),
                 sizeof group);
    }
    // Every datagram that arrives within `wait` of the last one (or of the call).
    std::vector<std::string> receive(std::chrono::milliseconds wait) {
        std::vector<std::string> datagrams;
        std::vector<char> buffer(70000);
        pollfd polled{_fd, POLLIN, 0};
        while (::poll(&polled, 1, static_cast<int>(wait.count())) == 1) {
            const ssize_t n = ::recv(_fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                datagrams.emplace_back(buffer.data(), static_cast<std::size_t>(n));
            }
        }
        return datagrams;
    }

private:
    int _fd;
};

std::string probe_datagram(const std::string& id, const std::string& types) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n"
           "<s:Header><a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>\n"
           "<a:MessageID>urn:uuid:" +
           id +
           "</a:MessageID>\n"
           "<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To></s:Header>\n"
           "<s:Body><d:Probe><d:Types>" +
           types + "</d:Types></d:Probe></s:Body></s:Envelope>";
}

TEST_F(FennickE2e, DiscoveryAnswersEveryCameraAndShrugsOffGarbage) {
    Fennick fennick(run_dir_, {"--local-interface=127.0.0.1", "--pts", "--fps-primary", "30",
                               "--no-secondary", "files=\"" + high_.string() + "\";count=3"});
    DiscoveryClient client;
    client.send(std::string("\x00\xff<<garbage", 11));
    client.send(std::string(60000, '<'));
    client.send(probe_datagram("11111111-1111-4111-8111-111111111111", "dn:NetworkVideoDisplay"));
    EXPECT_TRUE(client.receive(std::chrono::milliseconds(300)).empty());

    client.send(
        probe_datagram("22222222-2222-4222-8222-222222222222", "dn:NetworkVideoTransmitter"));
    const auto replies = client.receive(std::chrono::milliseconds(1000));
    ASSERT_EQ(replies.size(), 3u);
    std::vector<std::string> addresses;
    for (const auto& reply : replies) {
        EXPECT_TRUE(contains(reply, "<a:RelatesTo>urn:uuid:22222222-2222-4222-8222-222222222222<"));
        const auto at = reply.find("<d:XAddrs>");
        ASSERT_NE(at, std::string::npos) << reply;
        addresses.push_back(reply.substr(at + 10, reply.find('<', at + 10) - at - 10));
    }
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"http://127.0.0.1:4985/92-61-00-00-00-01",
                                                   "http://127.0.0.1:4985/92-61-00-00-00-02",
                                                   "http://127.0.0.1:4985/92-61-00-00-00-03"}));
    EXPECT_FALSE(fennick.child().poll());  // still serving
}

}  // namespace
