// Virtual cameras that a camera tool on the host announces through the test-only control path
// (routes_standin.cpp). The server lists them as discovered cameras: "92-61-00-00-00-01" onwards,
// Online while their announcement lasts. An announcement lasts while its owner renews it within
// its lease and ends when the owner withdraws it, when the lease runs out (a tool that died
// without saying so) and when the server starts (nobody has announced anything yet).
//
// A new owner takes over the cameras it announces, so a tool started for the next load test keeps
// its cameras Online even when the previous tool withdraws late. A renewal never takes cameras
// from another live owner.
#pragma once

#include "camera_registry.h"

#include <chrono>
#include <map>
#include <string>

namespace standin {

struct CameraAnnouncement {
    std::string owner;  // the announcing tool's own id
    std::string host;   // the address on which the tool offers its cameras
    int count = 0;
    std::chrono::seconds lease{15};
};

class VirtualCameras {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int MAX_COUNT = 10000;

    // Turns every discovered camera Offline: no announcement is live at start.
    explicit VirtualCameras(CameraRegistry& cameras);

    // Announces or renews. Returns how many of the announced cameras the owner holds Online.
    std::size_t announce(const CameraAnnouncement& announcement, Clock::time_point now);

    // Ends the owner's announcement; its cameras go Offline. Returns how many did.
    std::size_t withdraw(const std::string& owner);

    // Ends every announcement whose lease ran out by `now`.
    void expire(Clock::time_point now);

private:
    bool is_live(const std::string& owner, Clock::time_point now) const;

    CameraRegistry& _cameras;
    std::map<std::string, Clock::time_point> _leases;  // live owners and the end of their lease
};

// "92-61-00-00-00-" and n in two or more upper-case hexadecimal digits.
std::string virtual_camera_mac(int n);

}  // namespace standin
