/*
 * Keeps announced cameras in the shared registry Online for as long as their owner holds a lease.
 * announce() renews the lease and claims cameras by writing the owner into discovered_by, which
 * withdraw() later uses to find the ones to turn Offline. expire() withdraws the owners whose
 * lease has ended; it has no timer, so the caller must run it. The registry callbacks return true
 * when they changed the camera.
 */
#include "virtual_cameras.h"

#include <cstdio>
#include <vector>

namespace standin {
namespace {

// Sets `field` to `value`; true when that changed it.
bool assign(std::string& field, const std::string& value) {
    if (field == value) {
        return false;
    }
    field = value;
    return true;
}

}  // namespace

std::string virtual_camera_mac(int n) {
    char text[32];
    // Two digits are a minimum: 255 ends in FF and 256 in 100.
    std::snprintf(text, sizeof text, "92-61-00-00-00-%02X", static_cast<unsigned>(n));
    return text;
}

VirtualCameras::VirtualCameras(CameraRegistry& cameras) : _cameras(cameras) {
    _cameras.update_all([](Camera& camera) {
        return !camera.discovered_by.empty() && assign(camera.status, "Offline");
    });
}

bool VirtualCameras::is_live(const std::string& owner, Clock::time_point now) const {
    const auto it = _leases.find(owner);
    return it != _leases.end() && it->second > now;
}

std::size_t VirtualCameras::announce(const CameraAnnouncement& announcement,
                                     Clock::time_point now) {
    // Must be read before the lease is written, or every announcement would look like a renewal.
    const bool first = !is_live(announcement.owner, now);
    _leases[announcement.owner] = now + announcement.lease;

    std::vector<std::string> macs;
    for (int n = 1; n <= announcement.count; ++n) {
        macs.push_back(virtual_camera_mac(n));
    }
    std::size_t held = 0;
    _cameras.discover(macs, [&](Camera& camera) {
        // If A holds cameras 1 to 5 and B first announces 1 to 3, B takes all three. A's next
        // renewal skips those and returns 2. Once B's lease ends, A's renewal takes them back.
        if (camera.discovered_by != announcement.owner && !first &&
            is_live(camera.discovered_by, now)) {
            return false;  // a newer announcement has it
        }
        ++held;
        bool changed = assign(camera.discovered_by, announcement.owner);
        // assign() stands before `|| changed` so that short-circuiting can't skip the write.
        changed = assign(camera.status, "Online") || changed;
        changed = assign(camera.mac, camera.physical_id) || changed;
        changed =
            assign(camera.url, "tcp://" + announcement.host + ":4985/" + camera.physical_id) ||
            changed;
        // Only a camera without a name gets these defaults; an existing name is kept.
        if (camera.name.empty()) {
            camera.name = "FennickLive";
            camera.model = "FennickLive";
            camera.vendor = "virtual";
            camera.type_id = "{f9c03047-72f1-4c04-a929-8538343b6642}";
            changed = true;
        }
        return changed;
    });
    return held;
}

std::size_t VirtualCameras::withdraw(const std::string& owner) {
    _leases.erase(owner);
    return _cameras.update_all([&](Camera& camera) {
        // Cameras that another owner has taken over carry that owner's id, so a late withdrawal
        // leaves them alone.
        return camera.discovered_by == owner && assign(camera.status, "Offline");
    });
}

void VirtualCameras::expire(Clock::time_point now) {
    // Owners are copied first because withdraw() erases from _leases, which would invalidate the
    // loop's iterator and the key it refers to.
    std::vector<std::string> ended;
    for (const auto& [owner, end] : _leases) {
        if (end <= now) {
            ended.push_back(owner);
        }
    }
    for (const auto& owner : ended) {
        withdraw(owner);
    }
}

}  // namespace standin
