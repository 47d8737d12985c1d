#pragma once
// Control characters in text from outside (the box, the server, the load tools) would act on
// the terminal that shows the console or the log: retitle it, colour or erase what follows,
// move the cursor back over a line. Wherever such text is shown they appear escaped instead:
// line feed, carriage return and tab as \n, \r and \t, any other character of C0 (U+0000 to
// U+001F), DEL and C1 (U+0080 to U+009F, in UTF-8 or as a byte 0x80 to 0x9F that is no part of
// valid UTF-8) as \x and its code in two lower-case hex digits, as the quoted form shows them.
// Backslashes stay as they are: only the quoted form doubles them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

struct ControlChar {
    size_t position = 0;
    size_t length = 0;  // 2 for a C1 character in UTF-8, else 1
    unsigned code = 0;
};

// The first control character at or after `from`, which must start a character.
std::optional<ControlChar> find_control_char(std::string_view text, size_t from = 0);

// Appends the escaped form of the control character `code`.
void append_control_char_escape(std::string& out, unsigned code);

// What stays as it is: nothing (one line), or the line feeds, CR LF line ends and tabs of a
// text that is shown over several lines (the console, a log entry).
enum class LineLayout { escaped, kept };

// Appends `text` with its control characters escaped.
void append_escaping_control_chars(std::string& out, std::string_view text,
                                   LineLayout layout = LineLayout::escaped);
std::string escape_control_chars(std::string_view text, LineLayout layout = LineLayout::escaped);

}  // namespace quarvel
