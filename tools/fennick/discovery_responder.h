// The cameras' WS-Discovery responder: UDP 3702 with the multicast group 239.255.255.250 joined
// on the local interface only. A Probe for network video transmitters that arrived on that
// interface gets one unicast ProbeMatches per camera; anything else is ignored, counted and
// logged at most once per 10 s. The answers to one source address are bounded in bytes per
// second (reply_budget.h), whatever it sends. Memory stays bounded whatever peers send.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/event_loop.h"
#include "common/monotonic_clock.h"
#include "common/sockets.h"
#include "fennick/interface_address.h"
#include "fennick/reply_budget.h"

namespace fennick {

constexpr std::uint16_t DISCOVERY_PORT = 3702;
constexpr const char* DISCOVERY_GROUP = "239.255.255.250";

// What one source address may get: 256 KiB at once (about 230 cameras' ProbeMatches, all of them
// for a server that probes every 2 s), refilled at 128 KiB/s. Cameras beyond it are answered to
// the next Probes, in turn.
constexpr ReplyLimits DISCOVERY_REPLY_LIMITS{128 * 1024, 256 * 1024};

// The tool's own values; tests choose another port (0: any), a small budget and a clock that
// moves only when they say.
struct DiscoverySettings {
    std::uint16_t port = DISCOVERY_PORT;
    ReplyLimits reply_limits = DISCOVERY_REPLY_LIMITS;
    std::int64_t (*now_ns)() = toolkit::monotonic_ns;
};

class DiscoveryResponder : public toolkit::EventSource {
public:
    // Throws SystemError when the port or the group cannot be had.
    DiscoveryResponder(toolkit::EventLoop& loop, const std::string& address,
                       LocalInterface interface, int camera_count,
                       const DiscoverySettings& settings = {});
    ~DiscoveryResponder() override;
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    void on_events(std::uint32_t events) override;
    std::uint16_t local_port() const;

private:
    void _answer(const sockaddr_in& peer, const std::string& message_id);
    void _ignore(const std::string& reason);
    std::string _new_uuid();

    toolkit::EventLoop& _loop;
    std::string _address;
    LocalInterface _interface;
    int _camera_count;
    toolkit::OwnedSocket _socket;
    std::vector<char> _datagram;
    std::mt19937_64 _random;
    ReplyBudgets _budgets;
    std::int64_t (*_now_ns)();
    std::uint64_t _ignored = 0;  // since the last log line
    std::int64_t _last_log_ns = 0;
};

}  // namespace fennick
