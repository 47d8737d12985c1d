// The stand-in's stream server (testbed/corvane/rtsp_server) over TLS on loopback, with live frames
// published as the ingest publishes them: authorization and the replies of each method, PLAY's
// RTP-Info naming the first packet, media with replies between whole frames, and a session that
// does not read losing whole frames while another gets every frame.
#include "log.h"
#include "password_hash.h"
#include "rtsp_server.h"
#include "server_context.h"
#include "support/lib/https_test_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/ssl/context.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using asio::ip::tcp;

// The lengths are explicit because the literals start with zero bytes. They count the start code
// too: four bytes here, three for the PPS.
const std::string SPS = std::string("\0\0\0\1\x67\x64\x00\x1f\xac\xd9", 10);
const std::string PPS = std::string("\0\0\1\x68\xeb\xe3\xcb", 7);
const std::string BASIC = "Authorization: Basic YWRtaW46cHc=\r\n";  // admin:pw

// Frame n of a 30 fps stream that starts at 1 s, with a key frame at each multiple of 30.
// Multiplying before dividing keeps the rounding from adding up: frame 1 is at 1,033,333 us and
// frame 3 at exactly 1,100,000. The filler byte runs from 1 to 200 and is never zero, so the slice
// cannot contain a start code by accident.
standin::AccessUnit frame(int n, std::size_t slice_bytes = 3000) {
    standin::AccessUnit unit;
    unit.key = n % 30 == 0;
    unit.pts_us = 1'000'000 + std::int64_t{n} * 100'000 / 3;
    unit.data = unit.key ? SPS + PPS : std::string();
    unit.data += std::string("\0\0\1", 3) + (unit.key ? '\x65' : '\x41') +
                 std::string(slice_bytes, static_cast<char>(n % 200 + 1));
    return unit;
}

// How many packets frames [from, to) take: FU-A fragments of the slice, SPS and PPS before keys.
std::size_t packets_for(int from, int to, std::size_t slice_bytes = 3000) {
    std::size_t count = 0;
    for (int n = from; n < to; ++n) {
        // Rounds up to packets of 1398 slice bytes: 3000 bytes take 3 packets and 50,000 take 36.
        // The slice's NAL header byte is not counted, since FU-A carries it in its own header. A
        // key frame adds one packet each for SPS and PPS, so a 3000-byte one takes 5.
        count += (slice_bytes + 1397) / 1398 + (n % 30 == 0 ? 2 : 0);
    }
    return count;
}

// The 90 kHz time of frame n: 1 s is 90,000 ticks and a thirtieth of a second is 3000. It agrees
// with the truncated microseconds of frame() only after rounding to the nearest tick: 1,033,333 us
// is 92,999.97 ticks, and frame 1 is 93,000 here.
std::uint32_t rtp_time(int n) {
    return 90'000 + static_cast<std::uint32_t>(n) * 3000;
}

// Undoes rtp_time() and tests the frame number: 180,000 gives frame 30, a key frame.
bool is_key_time(std::uint32_t rtp_timestamp) {
    return (rtp_timestamp - 90'000) / 3000 % 30 == 0;
}

// The RTP header fields the tests look at. The marker is set on the last packet of a frame, so
// counting markers counts frames.
struct Packet {
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    bool marker = false;
};

// A blocking RTSP client: replies and interleaved packets in the order they come.
class Client {
public:
    explicit Client(unsigned short port) {
        stream.lowest_layer().connect({asio::ip::address_v4::loopback(), port});
        stream.handshake(asio::ssl::stream_base::client);
        // Has to come after the connect and the handshake, which are blocking calls and would give
        // up with would_block on a non-blocking socket.
        stream.lowest_layer().non_blocking(true);  // reads give up after a quiet second
    }

    // `head` ends with the line break of its last header; the empty line that closes the head is
    // added here. Callers of send() add it themselves.
    std::string request(const std::string& head) {
        send(head + "\r\n");
        return reply();
    }

    void send(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            std::error_code error;
            // A partial write moves `at` forward, and would_block leaves it in place and tries
            // again. Any other error ends the send silently; the test then notices the missing
            // reply.
            at += stream.write_some(asio::buffer(bytes.substr(at)), error);
            if (error && error != asio::error::would_block) {
                return;
            }
        }
    }

    // The next reply; packets before it are kept for packets().
    std::string reply() {
        while (true) {
            // The buffer starts at a message boundary, and no reply starts with '$', so the first
            // byte tells a packet from a reply.
            if (!buffered.empty() && buffered[0] == '$') {
                if (!take_packet() && !fill()) {
                    return {};
                }
                continue;
            }
            const auto end = buffered.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (!fill()) {
                    // The server went quiet in the middle of a head: what came is handed back, so
                    // that a failed check can print it, and the buffer is left empty.
                    return std::exchange(buffered, {});
                }
                continue;
            }
            std::smatch length;
            std::string head = buffered.substr(0, end + 4);
            std::size_t size = end + 4;
            if (std::regex_search(head, length, std::regex("Content-Length: (\\d+)"))) {
                size += std::stoul(length[1]);
            }
            // Waits for the rest of the body. If it never comes, the text below is cut to what is
            // there instead of running past the buffer.
            while (buffered.size() < size && fill()) {
            }
            std::string text = buffered.substr(0, std::min(size, buffered.size()));
            buffered.erase(0, size);
            return text;
        }
    }

    // Reads packets until `count` are there or the server goes quiet (or closes).
    std::vector<Packet> packets(std::size_t count) {
        // `count` is a total since the connection was made, not a number of new packets:
        // `received` is never cleared and also holds what reply() came across.
        while (received.size() < count) {
            if (!take_packet() && !fill()) {
                break;
            }
        }
        return received;
    }

    // Reads packets until the last one of the frame at RTP time `timestamp` is there, or the
    // server goes quiet (or closes).
    std::vector<Packet> packets_through(std::uint32_t timestamp) {
        // Packets are added one at a time, so looking at the last one alone cannot skip over the
        // end of the wanted frame.
        while (received.empty() || !received.back().marker ||
               received.back().timestamp != timestamp) {
            if (!take_packet() && !fill()) {
                break;
            }
        }
        return received;
    }

    // False when the server closed the connection or sent nothing for a second.
    bool fill() {
        // The second is counted afresh for each call, so a long read goes on as long as bytes keep
        // coming.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        char buffer[16384];
        while (true) {
            std::error_code error;
            const std::size_t n = stream.read_some(asio::buffer(buffer), error);
            if (!error) {
                buffered.append(buffer, n);
                return true;
            }
            // Any error but would_block counts as the end of the connection, while a quiet second
            // below leaves `closed` false. The teardown check depends on this difference.
            if (error != asio::error::would_block) {
                closed = true;
                return false;
            }
            if (std::chrono::steady_clock::now() > give_up) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Never run: the client's calls are synchronous, and the context only serves to construct the
    // stream. It and `tls` are declared before the stream, which refers to both and must be
    // destroyed first.
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    asio::ssl::stream<tcp::socket> stream{io, tls};
    std::string buffered;
    std::vector<Packet> received;
    bool closed = false;

private:
    bool take_packet() {
        if (buffered.size() < 4 || buffered[0] != '$') {
            return false;
        }
        // An interleaved header is '$', a channel and a big-endian 16-bit length. The casts keep
        // bytes from 0x80 up from turning negative before the shift; 05 78 gives 1400. The channel
        // is not checked.
        const std::size_t size =
            static_cast<unsigned char>(buffered[2]) << 8 | static_cast<unsigned char>(buffered[3]);
        if (buffered.size() < 4 + size) {
            return false;
        }
        // Points into `buffered`, so the fields are read before the erase below. In an RTP header
        // the marker is the top bit of byte 1, the sequence number is in bytes 2 and 3, and the
        // timestamp is in bytes 4 to 7.
        const auto* p = reinterpret_cast<const unsigned char*>(buffered.data() + 4);
        received.push_back({static_cast<std::uint16_t>(p[2] << 8 | p[3]),
                            static_cast<std::uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]),
                            (p[1] & 0x80) != 0});
        buffered.erase(0, 4 + size);
        return true;
    }
};

class CorvaneRtspServer : public ::testing::Test {
protected:
    void SetUp() override {
        standin::set_log_enabled(false);
        standin::ServerSettings settings;
        settings.install_dir = scratch.path();
        std::filesystem::create_directories(settings.data_dir());
        settings.users = {{"admin", standin::hash_password("pw")}};
        context =
            std::make_unique<standin::ServerContext>(settings, std::chrono::steady_clock::now());
        context->cameras.save(
            {{"physicalId", "92-61-00-00-00-01"}, {"name", "cam"}, {"url", "rtsp://10.0.0.1/"}});
        camera_id = context->cameras.cameras().at(0).id;
        // The URL names the camera without the first and last character of its id, while publish()
        // uses the whole id; the server has to bring the two together.
        url = "rtsps://127.0.0.1/" + camera_id.substr(1, camera_id.size() - 2);
        quarvel::testkit::use_self_signed_certificate(tls);
        authorizer =
            std::make_unique<standin::RtspAuthorizer>(context->sessions, context->settings.users);
        // The time limit of 60 s is out of reach, as the longest test publishes about 20 s of
        // video. Only the limit of 4 MiB can overflow, at some 80 frames of 50 KB.
        server = std::make_unique<standin::RtspServer>(
            standin::StreamServices{context->cameras, context->archive, live, *authorizer},
            standin::RtspTimings{},
            standin::FrameQueueLimits{.max_span_us = 60'000'000, .max_bytes = 4u << 20});
        listener = std::make_unique<standin::TlsListener>(
            io, tls, [](const standin::HttpRequest&) { return standin::HttpResponse{}; },
            [this](standin::RtspLink link) { return server->serve(std::move(link)); });
        // Port 0 lets the system choose a free one, which the clients read from port(). Starting
        // before the thread runs means the port is known by the time a test asks.
        listener->start(0);
        // Last, once everything the handlers use exists. From here on `live` is touched only on
        // this thread, which is why publish() posts.
        thread = std::thread([this] { io.run(); });
    }

    void TearDown() override {
        // Without a running thread, SetUp() did not reach its end and the listener may not exist.
        if (!thread.joinable()) {
            return;
        }
        asio::post(io, [this] { listener->stop(); });
        io.stop();
        thread.join();
    }

    void publish(int from, int to, std::size_t slice_bytes = 3000) {
        for (int n = from; n < to; ++n) {
            // Returns before the frames are out: each one is built and published on the server's
            // thread, in the order posted.
            asio::post(io, [this, n, slice_bytes] {
                live.publish(camera_id, standin::StreamKind::primary, frame(n, slice_bytes));
            });
        }
    }

    // SETUP and PLAY on a new connection; returns the PLAY reply once a frame is published.
    std::string play(Client& client, int first_frame) {
        const std::string setup =
            client.request("SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 1\r\n" + BASIC +
                           "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        std::smatch session;
        EXPECT_TRUE(std::regex_search(setup, session, std::regex("Session: (\\w+);timeout=60")))
            << setup;
        // Sent without waiting, because the reply names the first packet and so comes only once
        // there is a frame. request() would wait here for a reply that nothing has triggered yet.
        client.send("PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\n" + BASIC +
                    "Session: " + session[1].str() + "\r\n\r\n");
        // Gives the server time to take the PLAY, so that the frame published next finds the
        // session waiting. `first_frame` should be a multiple of 30, since a session starts at a
        // key frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        publish(first_frame, first_frame + 1);
        return client.reply();
    }

    static void expect_continuous(const std::vector<Packet>& packets) {
        for (std::size_t i = 1; i < packets.size(); ++i) {
            // The cast makes 0 the successor of 65535, so a wrap within the run is not taken for a
            // gap.
            ASSERT_EQ(packets[i].seq, static_cast<std::uint16_t>(packets[i - 1].seq + 1)) << i;
        }
    }

    quarvel::testkit::ScratchDir scratch;
    std::unique_ptr<standin::ServerContext> context;
    std::string camera_id;
    std::string url;
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    standin::LiveStreams live;
    std::unique_ptr<standin::RtspAuthorizer> authorizer;
    std::unique_ptr<standin::RtspServer> server;
    std::unique_ptr<standin::TlsListener> listener;
    // Joined in TearDown(): destroying a std::thread that is still joinable ends the process.
    std::thread thread;
};

TEST_F(CorvaneRtspServer, AnswersEachMethodAndRefusesWhatItCannotServe) {
    Client client(listener->port());
    const std::string refused = client.request("OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n");
    EXPECT_TRUE(refused.starts_with("RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n")) << refused;
    EXPECT_NE(refused.find("WWW-Authenticate: Basic realm=\"corvane\"\r\n"), std::string::npos);
    // Only the start of each reply is compared. The rows share one connection, so a refusal must
    // not close it, and they run before any frame is published, which the 503 row needs.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"OPTIONS " + url,
         "200 OK\r\nCSeq: 2\r\nServer: corvane\r\nPublic: OPTIONS, DESCRIBE, "
         "SETUP, PLAY, GET_PARAMETER, TEARDOWN\r\n"},
        {"DESCRIBE rtsps://127.0.0.1/unknown", "404 Not Found"},
        {"DESCRIBE " + url + "?stream=2", "400 Bad Request"},
        {"DESCRIBE " + url, "503 Service Unavailable"},  // no key frame yet
        {"SETUP " + url + "/trackID=0 RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=5000-5001",
         "461 Unsupported Transport"},
        {"PLAY " + url, "454 Session Not Found"},
        {"PAUSE " + url, "501 Not Implemented"},
    };
    for (const auto& [line, status] : cases) {
        // The SETUP row brings its own version and a Transport header, so it lacks only the final
        // line break; the others get the version added.
        const std::string head =
            line.find("RTSP/1.0") == std::string::npos ? line + " RTSP/1.0\r\n" : line + "\r\n";
        const std::string got = client.request(head + "CSeq: 2\r\n" + BASIC);
        EXPECT_TRUE(got.starts_with("RTSP/1.0 " + status)) << line << "\n" << got;
    }
    publish(0, 1);
    // The frame is only posted at this point; the DESCRIBE must not overtake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string sdp =
        client.request("DESCRIBE " + url + "?stream=0 RTSP/1.0\r\nCSeq: 3\r\n" + BASIC);
    EXPECT_NE(sdp.find("Content-Base: " + url + "/\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("profile-level-id=64001f;sprop-parameter-sets=Z2QAH6zZ,aOvjyw==\r\n"),
              std::string::npos)
        << sdp;
}

TEST_F(CorvaneRtspServer, PlaysLiveFramesWithRepliesBetweenWholeFramesUntilTeardown) {
    publish(0, 1);
    Client client(listener->port());
    const std::string played = play(client, 30);
    std::smatch info;
    ASSERT_TRUE(std::regex_search(played, info,
                                  std::regex("RTP-Info: url=[^;]+;seq=(\\d+);rtptime=(\\d+)")))
        << played;
    // The request goes out while 29 frames are on their way, so its reply arrives among media.
    // reply() sets the packets before it aside, and they count in the total below.
    publish(31, 60);
    client.send("GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 3\r\n" + BASIC + "\r\n");
    EXPECT_TRUE(client.reply().starts_with("RTSP/1.0 200 OK\r\nCSeq: 3\r\n"));
    publish(60, 61);
    // 31 frames of 3 packets, plus 2 for each of the key frames 30 and 60: 97. Frame 0, published
    // before the client connected, must not be among them.
    const auto packets = client.packets(packets_for(30, 61));
    ASSERT_EQ(packets.size(), packets_for(30, 61));
    EXPECT_EQ(packets[0].seq, std::stoul(info[1])) << "RTP-Info names the first packet";
    EXPECT_EQ(packets[0].timestamp, std::stoul(info[2]));
    expect_continuous(packets);
    std::vector<std::uint32_t> frame_times;
    for (const auto& packet : packets) {
        if (packet.marker) {
            frame_times.push_back(packet.timestamp);
        }
    }
    ASSERT_EQ(frame_times.size(), 31u);
    for (std::size_t i = 1; i < frame_times.size(); ++i) {
        EXPECT_EQ(frame_times[i] - frame_times[i - 1], 3000u) << i;
    }
    const std::string bye = client.request("TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 4\r\n" + BASIC);
    EXPECT_TRUE(bye.starts_with("RTSP/1.0 200 OK\r\nCSeq: 4\r\n")) << bye;
    // fill() is also false after a quiet second, so only `closed` shows that the server ended the
    // connection.
    EXPECT_FALSE(client.fill());
    EXPECT_TRUE(client.closed) << "closed after TEARDOWN";
}

TEST_F(CorvaneRtspServer, ASessionThatDoesNotReadLosesWholeFramesWhileAnotherGetsThemAll) {
    publish(0, 1);
    Client slow(listener->port());
    Client reader(listener->port());
    play(slow, 30);
    play(reader, 30);
    // 600 frames of 50 KB: more than the slow client's socket buffers and its queue hold. They
    // go out a few at a time, each batch once the reading session has had the one before, so
    // that only the session that does not read falls behind. The last one is a key frame,
    // which the other session gets whatever it lost before.
    const int last = 630;
    std::size_t all = packets_for(30, 31);
    std::vector<Packet> got;
    for (int from = 31; from <= last; from += 10) {
        const int to = std::min(from + 10, last + 1);
        publish(from, to, 50'000);
        all += packets_for(from, to, 50'000);
        // Asks for the running total. A batch is at most ten frames, about 500 KB, far below the
        // queue's limit, so a session that keeps up has no reason to lose any.
        got = reader.packets(all);
        // A stalled reader ends the loop at once, instead of costing a quiet second for each of
        // the remaining batches.
        if (got.size() < all) {
            break;
        }
    }
    EXPECT_EQ(got.size(), all) << "the reading session gets every frame";
    expect_continuous(got);

    const auto lossy = slow.packets_through(rtp_time(last));
    // The numbers must run on even across lost frames: they count the packets sent, not those
    // published.
    expect_continuous(lossy);
    std::vector<std::uint32_t> frame_times;
    for (const auto& packet : lossy) {
        if (packet.marker) {
            frame_times.push_back(packet.timestamp);
        }
    }
    ASSERT_LT(frame_times.size(), 600u);
    bool jumped = false;
    for (std::size_t i = 1; i < frame_times.size(); ++i) {
        // Frames that follow each other are 3000 ticks apart. After any other step the frame has
        // to be a key frame, since a delta frame would refer to pictures the client never got.
        if (frame_times[i] - frame_times[i - 1] != 3000) {
            jumped = true;
            EXPECT_TRUE(is_key_time(frame_times[i])) << "resumes at a key frame: " << i;
        }
    }
    EXPECT_TRUE(jumped) << frame_times.size() << " frames";
}

}  // namespace
