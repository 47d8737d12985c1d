#pragma once

#include <string_view>
#include <vector>

namespace quarvel {

// The lines of a box command's output or file, split at line feeds. A carriage return before
// the line feed (a Telnet terminal ends lines with both) is no part of the line. A final line
// feed does not start another line.
std::vector<std::string_view> split_output_lines(std::string_view text);

}  // namespace quarvel
