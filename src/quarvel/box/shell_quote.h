#pragma once

#include <string>
#include <string_view>

namespace quarvel {

// One value made ready to stand as one word in a POSIX shell command: safe values
// (letters, digits and _@%+=:,./-) unchanged, the empty value as '', anything else in
// single quotes with each inner single quote written as '\''.
std::string shell_quote(std::string_view value);

}  // namespace quarvel
