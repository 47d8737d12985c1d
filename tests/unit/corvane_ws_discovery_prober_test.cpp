// The stand-in's discovery socket, kept on loopback: it probes, ProbeMatches sent back to it make
// cameras, and anything else is dropped without stopping it.
#include "log.h"
#include "ws_discovery_prober.h"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>

namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

// The namespace prefixes are left undeclared and there is no XML header; the prober has to take
// such a reply all the same.
std::string probe_matches(const std::string& mac) {
    return "<s:Envelope><s:Body><d:ProbeMatches><d:ProbeMatch><d:XAddrs>http://10.9.8.7:4985/" +
           mac + "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
}

// One thread plays both ends: the camera socket receives the probe and replies to its sender, and
// nothing on the prober's side moves except while io runs.
TEST(CorvaneWsDiscoveryProber, ProbesAndTakesTheCamerasOfValidReplies) {
    standin::set_log_enabled(false);
    asio::io_context io;
    // The "group" is a camera's socket on loopback; the "box" has the loopback interface only.
    udp::socket camera(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Filled by the prober's callback, which holds a reference to it, so it is declared before the
    // prober and outlives it.
    std::vector<std::string> found;
    standin::WsDiscoveryProber prober(
        io,
        [&](const std::vector<standin::CameraEndpoint>& cameras) {
            for (const auto& endpoint : cameras) {
                found.push_back(standin::camera_stream_url(endpoint));
            }
        },
        camera.local_endpoint(),
        [] { return std::vector<asio::ip::address_v4>{asio::ip::address_v4::loopback()}; });
    prober.start();

    std::array<char, 65536> buffer{};
    udp::endpoint prober_address;
    std::string probe;
    camera.async_receive_from(asio::buffer(buffer), prober_address,
                              [&](std::error_code error, std::size_t n) {
                                  if (!error) {
                                      probe.assign(buffer.data(), n);
                                  }
                              });
    // Shared by both waits: together they may take 5 s before the checks below fail.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (probe.empty() && std::chrono::steady_clock::now() < deadline) {
        io.run_for(20ms);
    }
    ASSERT_NE(probe.find("<d:Types>dn:NetworkVideoTransmitter</d:Types>"), std::string::npos);
    // Replies go to the address the probe came from, so the prober must send from the same socket
    // it listens on.
    EXPECT_EQ(prober_address.port(), prober.local_port());

    // The three bad datagrams go first, so cameras found afterwards show that none of them stopped
    // the receiving. 60,000 bytes still fit into one UDP datagram.
    camera.send_to(asio::buffer(std::string(60'000, '<')), prober_address);
    // The length is given because the text begins with a NUL, where a plain literal would end.
    camera.send_to(asio::buffer(std::string("\0\xff garbage", 10)), prober_address);
    camera.send_to(asio::buffer(probe_matches("not-a-mac")), prober_address);
    camera.send_to(asio::buffer(probe_matches("92-61-00-00-00-01")), prober_address);
    camera.send_to(asio::buffer(probe_matches("92-61-00-00-00-02")), prober_address);
    while (found.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        io.run_for(20ms);
    }
    EXPECT_EQ(found, (std::vector<std::string>{"tcp://10.9.8.7:4985/92-61-00-00-00-01",
                                               "tcp://10.9.8.7:4985/92-61-00-00-00-02"}));
    prober.stop();
    // Lets handlers left over from stop() run while the prober and the objects its callback refers
    // to still exist.
    io.run_for(20ms);
}

// A machine without any such interface passes too, since the loop then has nothing to check.
TEST(CorvaneWsDiscoveryProber, TheBoxInterfacesAreNeverLoopback) {
    for (const auto& address : standin::box_ipv4_addresses()) {
        EXPECT_FALSE(address.is_loopback()) << address.to_string();
    }
}

}  // namespace
