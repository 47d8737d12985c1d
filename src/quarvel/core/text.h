#pragma once
// Small text helpers for box commands, their output and their log lines.

#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

// The white space that trimming and splitting skip: blank, tab, line ends, VT, FF.
bool is_blank_char(char c);

std::string_view trim(std::string_view text);
std::string_view trim_right(std::string_view text);

// Splits text at "\n", "\r\n" and "\r", as text files of either convention are read. A final
// line end does not start another line.
std::vector<std::string> split_lines(const std::string& text);

// Splits at runs of white space; no empty pieces.
std::vector<std::string> split_whitespace(std::string_view text);

// Every line of `text` preceded by `indent`, line ends kept; a final line end is not
// followed by an indent, so "a\n" stays one line. The empty text stays empty.
std::string indent_lines(std::string_view text, std::string_view indent);

// The bytes as text for the log: valid UTF-8 unchanged, every other byte as \xNN.
std::string backslash_escaped(std::string_view bytes);

}  // namespace quarvel
