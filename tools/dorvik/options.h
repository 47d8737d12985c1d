// The command line: the argument vector the benchmark's runner builds, and --help.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dorvik {

struct Options {
    bool timestamps = false;       // a frame line per received frame
    bool disable_restart = false;  // a failed session stays failed
    std::string server;            // -s: where every session connects; empty: the URL's host
    std::string token;             // --token: Bearer authorization
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::vector<std::string> urls;
    bool help = false;
};

// Throws UsageError for an unknown option, a missing or bad value, a bad URL, or a --count that
// differs from the number of URLs. With --help the other checks are skipped.
Options parse_options(const std::vector<std::string>& arguments);

extern const char* const HELP_TEXT;

}  // namespace dorvik
