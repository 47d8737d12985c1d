#pragma once
// One storage of the server, from one entry of its storage status list.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quarvel {

struct Storage {
    // Throws ServerApiError "Incorrect Storage info received from the Server." (with the
    // failure as its cause) when a member is missing, does not convert, or the storage id
    // is no UUID.
    explicit Storage(const nlohmann::json& raw);

    std::string url;  // the storage's root path on the box
    long long free_space = 0;
    long long reserved_space = 0;
    bool is_used_for_writing = false;
    long long capacity = 0;
    std::string serverId;  // without its braces; empty when the server gave none
    // A real storage id, not being checked, and a known free space.
    bool initialized = false;
};

// The 16 bytes' worth of hex digits of a UUID text ("{...}" and hyphens allowed); ValueError
// unless exactly 32 hexadecimal digits remain. Written here because libuuid takes only the
// hyphenated form.
std::string _uuid_hex_digits(std::string_view text);

// Whether the "|"-separated status flags include `flag`; "" and "none" have none.
bool _storage_status_has_flag(std::string_view status, std::string_view flag);

}  // namespace quarvel
