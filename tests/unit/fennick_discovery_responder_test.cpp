// fennick's discovery responder with real datagrams on loopback, its budget clock in the test's
// hand: a flood of Probes from one source address (anyone can forge one) gets no more than that
// address's budget of answers, another source still gets all of its own, and a budget that ran
// out mid-answer goes on from the next camera when it has filled again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/event_loop.h"
#include "common/sockets.h"
#include "fennick/discovery_responder.h"
#include "fennick/interface_address.h"
#include "fennick/ws_discovery.h"

namespace {

using fennick::DiscoveryResponder;
using fennick::ReplyLimits;
using toolkit::OwnedSocket;

constexpr std::int64_t SECOND_NS = 1'000'000'000;
const std::string MESSAGE_ID = "urn:uuid:0f5d604c-81ac-4abc-8010-51dbffad55f2";

std::int64_t fake_now = 0;
std::int64_t fake_now_ns() {
    return fake_now;
}

// The size of one answer to our Probes (all cameras below 256 have the same).
std::int64_t reply_size() {
    return static_cast<std::int64_t>(
        fennick::probe_matches(1, "127.0.0.1", MESSAGE_ID, "00000000-0000-4000-8000-000000000000")
            .size());
}

std::string probe() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n"
           "<s:Header><a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>\n"
           "<a:MessageID>" +
           MESSAGE_ID +
           "</a:MessageID>\n"
           "<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To></s:Header>\n"
           "<s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body>"
           "</s:Envelope>";
}

struct Responder {
    Responder(int cameras, ReplyLimits limits)
        : responder(loop, "127.0.0.1", fennick::interface_of_address("127.0.0.1"), cameras,
                    {0, limits, fake_now_ns}) {}

    // Handles the datagrams sent to it: loopback delivers them within the sendto on Linux, while
    // under Wine the first may take a moment to show.
    void serve() {
        if (loop.run_once(5000) == 0) {
            return;
        }
        while (loop.run_once(0) > 0) {
        }
    }

    toolkit::EventLoop loop;
    DiscoveryResponder responder;
};

// A client with a source address of its own on the loopback network.
class Prober {
public:
    explicit Prober(const char* address) : _fd(toolkit::open_socket(SOCK_DGRAM)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        EXPECT_EQ(::bind(_fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        const int buffer = 1 << 20;  // a flood's answers must all fit, to be counted
#ifdef _WIN32
        ::setsockopt(_fd.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer),
                     sizeof buffer);
#else
        ::setsockopt(_fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
#endif
    }

    // A Probe directed to the responder (the host's loopback has no multicast; the budget is the
    // source's, whichever way a Probe comes).
    void send(std::uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        const std::string datagram = probe();
        const long sent = ::sendto(_fd.get(), datagram.data(), datagram.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ASSERT_EQ(sent, static_cast<long>(datagram.size()));
    }

    // Whether its datagrams carry the address it is bound to. Wine binds a datagram socket of
    // an interface's address to the interface alone, so they come from the interface's first
    // address (127.0.0.1) instead.
    bool sends_from(const char* address) {
        OwnedSocket sink = toolkit::open_socket(SOCK_DGRAM);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        socklen_t size = sizeof local;
        if (::bind(sink.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::getsockname(sink.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
            ::sendto(_fd.get(), "?", 1, 0, reinterpret_cast<const sockaddr*>(&local),
                     sizeof local) != 1) {
            return false;
        }
        sockaddr_in source{};
        size = sizeof source;
        char byte = 0;
        for (int i = 0; i < 5000; ++i) {  // under Wine it may take a moment to arrive
            if (::recvfrom(sink.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&source), &size) ==
                1) {
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
                return std::string(text) == address;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // The cameras of the answers received so far ("01", "0A", ...), in order.
    std::vector<std::string> answered() {
        std::vector<std::string> cameras;
        std::vector<char> buffer(70000);
        long n = 0;
        while ((n = ::recv(_fd.get(), buffer.data(), buffer.size(), 0)) > 0) {  // non-blocking
            const std::string reply(buffer.data(), static_cast<std::size_t>(n));
            const auto end = reply.find("</d:XAddrs>");
            cameras.push_back(end == std::string::npos ? reply : reply.substr(end - 2, 2));
        }
        return cameras;
    }

private:
    OwnedSocket _fd;
};

using Cameras = std::vector<std::string>;

TEST(FennickDiscoveryResponder, AFloodFromOneSourceGetsItsBudgetAndNoMore) {
    fake_now = 1000 * SECOND_NS;  // the clock stands still during the flood
    const std::int64_t size = reply_size();
    // All five cameras for one Probe; one more answer a second.
    Responder rig(5, {size, 5 * size + size / 2});
    const std::uint16_t port = rig.responder.local_port();
    Prober flooder("127.0.0.1");
    Prober other("127.0.0.2");

    for (int i = 0; i < 50; ++i) {
        flooder.send(port);
    }
    rig.serve();
    EXPECT_EQ(flooder.answered(), (Cameras{"01", "02", "03", "04", "05"}));

    if (!other.sends_from("127.0.0.2")) {
        GTEST_SKIP() << "this host sends from 127.0.0.1 whatever loopback address a datagram "
                        "socket is bound to (Wine): no second source here";
    }
    other.send(port);
    rig.serve();
    EXPECT_EQ(other.answered(), (Cameras{"01", "02", "03", "04", "05"}));
}

TEST(FennickDiscoveryResponder, AnAnswerCutShortGoesOnWithTheNextCameras) {
    fake_now = 1000 * SECOND_NS;
    const std::int64_t size = reply_size();
    // Three and a half answers at once, one more a second, for five cameras.
    Responder rig(5, {size, 3 * size + size / 2});
    const std::uint16_t port = rig.responder.local_port();
    Prober client("127.0.0.1");
    struct Step {
        std::int64_t after_s;
        Cameras answered;
    };
    const std::vector<Step> steps = {
        {0, {"01", "02", "03"}},  // half an answer left
        {0, {}},
        {2, {"04", "05"}},         // 2.5 answers: the rest of the cameras, in turn
        {10, {"01", "02", "03"}},  // filled up to the limit only, not by the 10 s
    };
    for (const Step& step : steps) {
        fake_now += step.after_s * SECOND_NS;
        SCOPED_TRACE("after " + std::to_string(step.after_s) + " s");
        client.send(port);
        rig.serve();
        EXPECT_EQ(client.answered(), step.answered);
    }
}

}  // namespace
