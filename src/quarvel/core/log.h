#pragma once
// The run's log file. Our own few lines rather than a logging library: the entry format is
// fixed (local time, truncated milliseconds, no level) and each entry must be one write.

#include <string>
#include <string_view>

namespace quarvel::log {

// Creates or truncates the file; every later entry of the process goes there.
// Throws SystemError when the file cannot be opened for writing.
void open(const std::string& path);
void close();
bool is_open();

// One entry: "%Y-%m-%d %H:%M:%S.mmm message", the message's control characters escaped but for
// line breaks and tabs (core/control_chars.h). Safe to call from any thread; entries
// never interleave. Before `open` (and after a failed one) entries are dropped.
void write(std::string_view message);

// An entry followed by a trace on the next lines.
void write_with_trace(std::string_view message, std::string_view trace);

// The time stamp of an entry for the given wall-clock time (exposed for tests).
std::string format_timestamp(long long seconds, long long nanoseconds);

}  // namespace quarvel::log
