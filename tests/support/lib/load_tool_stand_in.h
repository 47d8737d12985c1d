#pragma once
// The stand-in for the load tools (tests/support/programs/load_tool_stand_in.cpp): it prints
// its arguments one per line on standard output, "stand-in started" on standard error, and
// "stand-in terminated" on standard error when SIGTERM ends it.

#include <filesystem>
#include <string>

namespace quarvel::testkit {

std::filesystem::path load_tool_stand_in();

// Waits (at most `timeout_s`) until the file contains `text`; false when it never did.
bool wait_for_file_text(const std::filesystem::path& path, const std::string& text,
                        double timeout_s = 5);

}  // namespace quarvel::testkit
