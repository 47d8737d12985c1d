#pragma once
// One camera known to the server.

#include <string>
#include <string_view>

namespace quarvel {

class ServerApi;

// The MAC prefix that marks the run's own virtual cameras; other cameras are left alone.
inline constexpr std::string_view VIRTUAL_CAMERA_MAC_PREFIX = "92-61";

// The MAC of the virtual camera numbered `number` (from 1): "92-61-00-00-00-" and the
// number in upper-case hexadecimal with at least two digits (01 ... FF, 100 ...).
std::string virtual_camera_mac(int number);

struct Camera {
    ServerApi* api = nullptr;  // the client its own requests go through; not owned
    std::string id;            // without the surrounding braces
    std::string name;
    std::string mac;  // "92-61-00-00-00-01" style

    // Continuous recording on every day at `high_stream_fps`. True whenever it returns.
    bool enable_recording(int high_stream_fps) const;
};

}  // namespace quarvel
