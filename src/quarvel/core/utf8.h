#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quarvel {

// The position of the first byte that breaks UTF-8, or nothing for valid text.
std::optional<size_t> find_invalid_utf8(std::string_view text);

}  // namespace quarvel
