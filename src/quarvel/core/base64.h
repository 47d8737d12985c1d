#pragma once
// Base64 (RFC 4648, with padding, no line breaks): files travel to the box inside a command.
// Written here because it is a dozen lines and the program needs no crypto library for it.

#include <string>
#include <string_view>

namespace quarvel {

std::string base64(std::string_view bytes);

}  // namespace quarvel
