// Base64 (RFC 4648, with padding): Basic credentials and SDP parameter sets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace standin {

std::string base64_encode(std::string_view bytes);

// No value for text that is not padded Base64 (or longer than 4 KiB).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace standin
