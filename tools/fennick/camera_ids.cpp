/*
 * Turns a camera index into its MAC and endpoint address, and a MAC back into the index. The way
 * back formats the parsed index again and compares, so camera_mac alone defines the accepted
 * spelling.
 */
#include "fennick/camera_ids.h"

#include <cstdio>

namespace fennick {

namespace {
constexpr std::string_view MAC_PREFIX = "92-61-00-00-00-";
}

// Two digits are a minimum: 10 gives "0A", 256 gives "100".
std::string camera_mac(int index) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(index));
    return std::string(MAC_PREFIX) + digits;
}

std::optional<int> camera_of_mac(std::string_view mac, int count) {
    if (!mac.starts_with(MAC_PREFIX)) {
        return std::nullopt;
    }
    const std::string_view digits = mac.substr(MAC_PREFIX.size());
    // Eight hex digits at most keep the sum far inside long long. It may still exceed int, so the
    // range check below has to come before the cast.
    if (digits.size() < 2 || digits.size() > 8) {
        return std::nullopt;
    }
    long long index = 0;
    for (const char c : digits) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        index = index * 16 + digit;
    }
    if (index < 1 || index > count || camera_mac(static_cast<int>(index)) != mac) {
        return std::nullopt;  // "92-61-00-00-00-001" is not camera 1's MAC
    }
    return static_cast<int>(index);
}

std::string camera_endpoint_uuid(int index) {
    char text[64];
    std::snprintf(text, sizeof text, "urn:uuid:92610000-0000-4000-8000-%012X",
                  static_cast<unsigned>(index));
    return text;
}

}  // namespace fennick
