/*
 * Copies text in one pass and replaces its control characters by visible escapes. Printable ASCII
 * is copied and other ASCII is escaped, while a byte from 0x80 up goes through _decode, which
 * tells a whole UTF-8 character from a stray byte. Of these only C1 codes are escaped; the rest is
 * copied byte for byte, so other invalid bytes remain in the output.
 */
#include "common/control_chars.h"

#include <cstddef>

namespace toolkit {
namespace {

struct _Utf8Char {
    std::size_t length = 0;  // 0: no valid UTF-8 starts there
    unsigned code = 0;
};

// The multi-byte UTF-8 character that starts at text[at].
_Utf8Char _decode(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length;
    // The smallest code that needs this length. Without this limit 0xC0 0x8A would pass as a line
    // feed (0x0A).
    unsigned min_code;
    unsigned code;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, min_code = 0x80, code = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, min_code = 0x800, code = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, min_code = 0x10000, code = lead & 0x07u;
    } else {
        return {};
    }
    // A character cut off by the end of the text is invalid; this comes before the loop, which
    // would read past the end.
    if (at + length > text.size()) {
        return {};
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) {
            return {};
        }
        // Each further byte adds six bits: 0xC2 0x9B gives (2 << 6) | 0x1B = 0x9B, a C1 code.
        code = (code << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no valid UTF-8.
    if (code < min_code || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
        return {};
    }
    return {length, code};
}

bool _is_c1(unsigned code) {
    return code >= 0x80 && code <= 0x9F;
}

// Two hex digits hold codes up to 0xFF, which covers what the callers pass: 0x1B becomes \x1b.
void _append_escape(std::string& out, unsigned code) {
    static constexpr char HEX[] = "0123456789abcdef";
    switch (code) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\x";
            out += HEX[(code >> 4) & 0xF];
            out += HEX[code & 0xF];
    }
}

}  // namespace

void append_escaping_control_chars(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            out += text[i++];
            continue;
        }
        if (byte < 0x80) {
            _append_escape(out, byte);
            ++i;
            continue;
        }
        const _Utf8Char decoded = _decode(text, i);
        if (decoded.length == 0) {
            // A stray byte: in a terminal that reads bytes as Latin-1, 0x9B starts a sequence.
            if (_is_c1(byte)) {
                _append_escape(out, byte);
            } else {
                out += text[i];
            }
            // Steps over one byte only, since a valid character may start at the next.
            ++i;
        } else if (_is_c1(decoded.code)) {
            _append_escape(out, decoded.code);
            i += decoded.length;
        } else {
            out.append(text, i, decoded.length);
            i += decoded.length;
        }
    }
}

std::string escape_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaping_control_chars(out, text);
    return out;
}

}  // namespace toolkit
