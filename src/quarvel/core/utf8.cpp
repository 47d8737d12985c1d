/*
 * Decodes UTF-8 one character at a time and rejects malformed input. find_invalid_utf8() advances
 * by the lengths that decode_utf8() returns and stops where the length is 0.
 */
#include "quarvel/core/utf8.h"

namespace quarvel {

Utf8Char decode_utf8(std::string_view text, size_t at) {
    auto c = static_cast<unsigned char>(text[at]);
    size_t length;
    unsigned min_code;
    unsigned code;
    if (c < 0x80) {
        return {1, c};
    } else if ((c & 0xE0) == 0xC0) {
        // min_code is the smallest code point that needs this length: C1 81 decodes to 0x41, below
        // 0x80, and is refused.
        length = 2, min_code = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3, min_code = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4, min_code = 0x10000, code = c & 0x07;
    } else {
        // Continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up cannot start a character.
        return {};
    }
    if (at + length > text.size()) {
        return {};
    }
    for (size_t k = 1; k < length; ++k) {
        auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) {
            return {};
        }
        // Each further byte adds six bits: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
        code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no valid UTF-8.
    if (code < min_code || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
        return {};
    }
    return {length, code};
}

std::optional<size_t> find_invalid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;  // the common case, without the call
            continue;
        }
        size_t length = decode_utf8(text, i).length;
        if (length == 0) {
            return i;
        }
        i += length;
    }
    return std::nullopt;
}

}  // namespace quarvel
