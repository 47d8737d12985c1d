#pragma once

#include <string_view>

namespace quarvel {

// Prints one line for the user (flushed at once) and copies it to the log as
// "[report] message", leading and trailing line breaks removed; blank lines are not logged.
// Main thread only.
void report(std::string_view message);

}  // namespace quarvel
