#pragma once
// How the log shows raw bytes of a request or a reply: a byte-string literal, b'...'.

#include <string>
#include <string_view>

namespace quarvel {

// The letter b and the bytes between single quotes (double quotes when they hold a single
// quote and no double quote); printable ASCII as it is, \\, the enclosing quote escaped,
// \t \n \r, every other byte as \x and two lower-case hex digits.
std::string byte_string_literal(std::string_view bytes);

}  // namespace quarvel
