// Text from outside (a server's reply, a command line) in a tool's line: its control characters
// would act on the terminal that shows the line, or on the log that copies it, and a line break
// would split the line. They appear escaped instead, as the benchmark shows them: line feed,
// carriage return and tab as \n, \r and \t, any other character of C0 (U+0000 to U+001F), DEL
// and C1 (U+0080 to U+009F, in UTF-8 or as a byte 0x80 to 0x9F that is no part of valid UTF-8)
// as \x and its code in two lower-case hex digits. Backslashes stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace toolkit {

void append_escaping_control_chars(std::string& out, std::string_view text);
std::string escape_control_chars(std::string_view text);

}  // namespace toolkit
