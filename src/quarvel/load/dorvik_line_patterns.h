#pragma once
// The three kinds of line the stream reader prints, and a matcher for them.
//
// The patterns below are what the lines mean; they run with the usual backtracking
// semantics in Unicode mode, anchored at the start of the line and free to stop before its
// end, and are tried in the order warning, frame, summary. Running a regex engine on every
// line costs far more than reading it, so `DorvikLinePatterns` gives the same answers by
// direct scanning: for these patterns the backtracking always settles on the last usable
// occurrence of each literal, which a search from the right finds at once. The unit tests
// check it against the regex engine running the patterns as written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

inline constexpr std::string_view _dorvik_warning_regex = ".*WARNING: (?P<message>.*)";
inline constexpr std::string_view _dorvik_frame_regex =
    R"(.+quarvel_stream_id=(?P<stream_id>[-\w]+).+timestamp (?P<timestamp>\d+) us)";
inline constexpr std::string_view _dorvik_summary_regex =
    R"(.+Total bitrate (?P<bitrate>\d+\.\d+) MBit/s, working sessions (?P<working>\d+), failed (?P<failed>\d+), bytes read (?P<bytes>\d+))";

enum class DorvikLineKind { unrecognized, warning, frame, summary };

// Small on purpose: one is made for every line.
struct DorvikLineMatch {
    DorvikLineKind kind = DorvikLineKind::unrecognized;
    bool failed_above_zero = false;  // summary: the value of `failed` is above 0
    bool timestamp_fits = false;     // frame: the timestamp fits in 64 bits
    std::int64_t timestamp = 0;      // frame: its value when it fits
    // The text of the group `message` (warning), `stream_id` (frame) or `failed` (summary).
    std::string_view group;
    std::string_view timestamp_digits;  // frame: the group `timestamp`

    std::string_view message() const { return group; }
    std::string_view stream_id() const { return group; }
    std::string_view failed_digits() const { return group; }
};

class DorvikLinePatterns {
public:
    // `line` is valid UTF-8 (other bytes are read as characters outside every class);
    // `known_ascii` spares a second look when the caller has checked already. The views of
    // the result point into `line`. Allocates only for lines with non-ASCII characters, and
    // then only until its scratch space has grown to fit.
    DorvikLineMatch match(std::string_view line, bool known_ascii = false);

private:
    std::string_view ascii_stand_in(std::string_view line);

    // The line with every non-ASCII character replaced by an ASCII character of the same
    // classes that no literal of the patterns contains, and the byte offset of each
    // character in the original line (plus its end).
    std::string stand_in_;
    std::vector<std::uint32_t> offsets_;
};

bool _is_ascii(std::string_view text);

}  // namespace quarvel
