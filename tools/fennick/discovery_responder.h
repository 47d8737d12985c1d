// The cameras' WS-Discovery responder: UDP 3702 with the multicast group 239.255.255.250 joined
// on the local interface only. A Probe for network video transmitters that arrived on that
// interface gets one unicast ProbeMatches per camera; anything else is ignored, counted and
// logged at most once per 10 s. Memory stays bounded whatever peers send.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/event_loop.h"
#include "fennick/interface_address.h"

namespace fennick {

constexpr std::uint16_t DISCOVERY_PORT = 3702;
constexpr const char* DISCOVERY_GROUP = "239.255.255.250";

class DiscoveryResponder : public toolkit::EventSource {
public:
    // Throws SystemError when the port or the group cannot be had.
    DiscoveryResponder(toolkit::EventLoop& loop, const std::string& address,
                       LocalInterface interface, int camera_count);
    ~DiscoveryResponder() override;
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    void on_events(std::uint32_t events) override;

private:
    void _ignore(const std::string& reason);
    std::string _new_uuid();

    toolkit::EventLoop& _loop;
    std::string _address;
    LocalInterface _interface;
    int _camera_count;
    toolkit::FileDescriptor _socket;
    std::vector<char> _datagram;
    std::mt19937_64 _random;
    std::uint64_t _ignored = 0;  // since the last log line
    std::int64_t _last_log_ns = 0;
};

}  // namespace fennick
