#pragma once
// An argument vector as one Windows command line, which the child's C runtime (and
// CommandLineToArgvW) splits back into the same arguments. Plain text work, so that both
// hosts test it; core/windows/spawn.cpp is its user.

#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

// One argument after the program's: as it is when it holds no blank and no quote, otherwise
// in quotes, with a backslash before each quote of its own and every run of backslashes that
// comes before a quote (the argument's or the closing one) doubled.
std::string quote_windows_argument(std::string_view argument);

// The program comes first and is read by other rules: up to the next quote when it starts
// with one, with no escapes at all; so it is quoted when it holds a blank or is empty, and
// a quote in it (which no Windows file name holds) is refused with ValueError.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace quarvel
