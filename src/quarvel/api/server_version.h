#pragma once
// The server's four-part version, as its module information reports it.

#include <string>
#include <string_view>

namespace quarvel {

struct ServerVersion {
    long long major = 0;
    long long minor = 0;
    long long patch = 0;
    long long build = 0;

    // "5.1.0.123": exactly four dot-separated whole numbers; ValueError otherwise.
    static ServerVersion parse(std::string_view text);

    // "{major}.{minor}.{patch}.{build}"
    std::string to_string() const;

    bool operator==(const ServerVersion&) const = default;
};

}  // namespace quarvel
