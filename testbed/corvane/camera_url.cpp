/*
 * Checks and splits camera addresses, and builds the stream address back from its parts.
 * parse_camera_url() peels off the scheme, cuts at the first slash, then tests the port, MAC and
 * host, giving no value at the first mismatch. The functions keep no state.
 */
#include "camera_url.h"

#include <cctype>

namespace standin {
namespace {

bool upper_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool valid_camera_mac(std::string_view mac) {
    // Five "XX-" groups, then 2 to 8 hex digits.
    if (mac.size() < 17 || mac.size() > 23) {
        return false;
    }
    for (std::size_t i = 0; i < 15; ++i) {
        // Hyphens belong at positions 2, 5, 8, 11 and 14, where i % 3 is 2.
        const bool ok = i % 3 == 2 ? mac[i] == '-' : upper_hex(mac[i]);
        if (!ok) {
            return false;
        }
    }
    for (std::size_t i = 15; i < mac.size(); ++i) {
        if (!upper_hex(mac[i])) {
            return false;
        }
    }
    return true;
}

bool valid_ipv4(std::string_view text) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t digits = 0;
        int value = 0;
        // Stopping after four digits keeps `value` from overflowing on a long run, yet still shows
        // that there were too many.
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 4) {
            value = value * 10 + (text[i] - '0');
            ++digits;
            ++i;
        }
        // text[i - digits] is the first digit of the part: "0" passes, "01" does not. A trailing
        // dot ends here too, with no digits.
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[i - digits] == '0')) {
            return false;
        }
        ++parts;
        if (i == text.size()) {
            return parts == 4;
        }
        if (text[i] != '.' || parts == 4) {
            return false;
        }
        ++i;
    }
}

std::optional<CameraEndpoint> parse_camera_url(std::string_view url, std::string_view scheme,
                                               bool ipv4_only) {
    const std::string prefix = std::string(scheme) + "://";
    if (!url.starts_with(prefix)) {
        return std::nullopt;
    }
    url.remove_prefix(prefix.size());
    const auto slash = url.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view authority = url.substr(0, slash);
    const std::string_view path = url.substr(slash + 1);
    const std::string port_suffix = ":" + std::to_string(CAMERA_STREAM_PORT);
    // A second slash stays in `path` and fails the MAC check.
    if (!authority.ends_with(port_suffix) || !valid_camera_mac(path)) {
        return std::nullopt;
    }
    const std::string_view host = authority.substr(0, authority.size() - port_suffix.size());
    if (host.empty() || host.size() > 253) {
        return std::nullopt;
    }
    if (ipv4_only && !valid_ipv4(host)) {
        return std::nullopt;
    }
    // A colon is refused here, which rules out IPv6 hosts and a second port.
    for (const char c : host) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') {
            return std::nullopt;
        }
    }
    return CameraEndpoint{std::string(host), CAMERA_STREAM_PORT, std::string(path)};
}

std::string camera_stream_url(const CameraEndpoint& endpoint) {
    return "tcp://" + endpoint.host + ":" + std::to_string(endpoint.port) + "/" + endpoint.mac;
}

}  // namespace standin
