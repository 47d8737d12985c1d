// Where a virtual camera's streams are: "tcp://HOST:4985/MAC" in the camera list, announced as
// "http://HOST:4985/MAC" by discovery. HOST is an IPv4 address (or, for a camera saved through
// the API, a host name), MAC the camera's MAC address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace standin {

inline constexpr unsigned short CAMERA_STREAM_PORT = 4985;

struct CameraEndpoint {
    std::string host;
    unsigned short port = CAMERA_STREAM_PORT;
    std::string mac;
};

// "92-61-00-00-00-01" style: five hyphenated pairs of upper-case hex digits, then 2 to 8 more.
bool valid_camera_mac(std::string_view mac);

// Dotted-quad IPv4 without leading zeros or spare characters.
bool valid_ipv4(std::string_view text);

// "tcp://HOST:4985/MAC" with `scheme` "tcp", "http://HOST:4985/MAC" with "http". No value for
// another scheme or port, a path that is no valid MAC, or (with `ipv4_only`) a host that is not
// an IPv4 address.
std::optional<CameraEndpoint> parse_camera_url(std::string_view url, std::string_view scheme,
                                               bool ipv4_only);

std::string camera_stream_url(const CameraEndpoint& endpoint);  // "tcp://..."

}  // namespace standin
