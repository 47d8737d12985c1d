// Finds cameras on the box's networks: multicasts a WS-Discovery Probe (ws_discovery_messages.h)
// at start and every two seconds out of each non-loopback IPv4 interface of the box (looked up
// again before every round, TTL 1), from one ephemeral UDP port, and reads the ProbeMatches that
// come back to it. Datagrams it cannot use are dropped and logged at most every ten seconds;
// nothing is kept per sender.
#pragma once

#include "camera_url.h"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace standin {

// The addresses of the box's interfaces that are up, not loopback and IPv4.
std::vector<asio::ip::address_v4> box_ipv4_addresses();

class WsDiscoveryProber {
public:
    using Handler = std::function<void(const std::vector<CameraEndpoint>&)>;
    using Interfaces = std::function<std::vector<asio::ip::address_v4>()>;
    static constexpr unsigned short DISCOVERY_PORT = 3702;
    static constexpr std::chrono::seconds PROBE_INTERVAL{2};
    static constexpr std::chrono::seconds LOG_INTERVAL{10};

    // `group` and `interfaces` differ only in tests, which keep their probes on loopback.
    WsDiscoveryProber(asio::io_context& io, Handler on_cameras,
                      asio::ip::udp::endpoint group = {asio::ip::make_address_v4("239.255.255.250"),
                                                       DISCOVERY_PORT},
                      Interfaces interfaces = box_ipv4_addresses);

    // Opens the socket (throws std::system_error when it cannot) and starts probing.
    void start();
    void stop();
    unsigned short local_port() const { return _socket.local_endpoint().port(); }

private:
    asio::awaitable<void> probe_loop();
    asio::awaitable<void> receive_loop();
    void send_probes();
    void note_ignored(const std::string& why);

    asio::io_context& _io;
    Handler _on_cameras;
    asio::ip::udp::endpoint _group;
    Interfaces _list_interfaces;
    asio::ip::udp::socket _socket;
    asio::steady_timer _timer;
    bool _stopped = false;
    std::vector<asio::ip::address_v4> _interfaces;
    std::uint64_t _ignored = 0;  // since the last log line
    std::string _last_problem;
    std::chrono::steady_clock::time_point _logged_at{};
    std::string _last_send_error;
};

}  // namespace standin
