#pragma once

#include <string_view>

namespace quarvel {

// Prints one line for the user (flushed at once) and copies it to the log as
// "[report] message", leading and trailing line breaks removed; blank lines are not logged.
// A lost console (core/console.h) only gets the log entry. The line that finds the console's
// reader gone throws Interrupted (SIGPIPE); one that meets another write failure throws
// SystemError, or Interrupted when a signal came first; neither in a shielded clean-up.
// Main thread only.
void report(std::string_view message);

}  // namespace quarvel
