#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quarvel {

// One character of UTF-8 text: its length in bytes and its code point.
struct Utf8Char {
    size_t length = 0;  // 0: the bytes at that position are no valid UTF-8
    unsigned code = 0;
};

// The character that starts at text[at] (at < text.size()).
Utf8Char decode_utf8(std::string_view text, size_t at);

// The position of the first byte that breaks UTF-8, or nothing for valid text.
std::optional<size_t> find_invalid_utf8(std::string_view text);

}  // namespace quarvel
