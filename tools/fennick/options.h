// The command line: the argument vector the benchmark's runner builds, and --help.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fennick/file_list.h"

namespace fennick {

struct Options {
    std::string local_interface;  // an IPv4 address of this host
    bool pts = false;             // accepted; frames always carry the file's PTS
    int fps_primary = 0;
    std::optional<int> fps_secondary;  // absent with --no-secondary
    FileList files;
    bool unloop_pts = false;
    std::optional<std::int64_t> primary_period_us;
    std::optional<std::int64_t> secondary_period_us;
    std::string frame_log;  // empty: none
    bool help = false;
};

// Throws UsageError for an unknown option, a missing or bad value, or a missing required one.
// With --help the other checks are skipped.
Options parse_options(const std::vector<std::string>& arguments);

extern const char* const HELP_TEXT;

}  // namespace fennick
