/*
 * Finds control characters in a byte string and rewrites them as visible escapes.
 * append_escaping_control_chars() drives the work: it copies the stretch before each find
 * unchanged, appends the original bytes or the escape, and resumes behind it. Other bytes pass
 * through as they are, invalid UTF-8 included.
 */
#include "quarvel/core/control_chars.h"

#include "quarvel/core/utf8.h"

namespace quarvel {
namespace {

bool is_c1(unsigned code) {
    return code >= 0x80 && code <= 0x9F;
}

bool is_kept(std::string_view text, const ControlChar& control) {
    switch (control.code) {
        case '\n':
        case '\t':
            return true;
        case '\r':
            // Kept only directly before a line feed, as in "a\r\nb"; in "50%\r60%" it would let
            // the second part overwrite the first, so it is escaped.
            return control.position + 1 < text.size() && text[control.position + 1] == '\n';
        default:
            return false;
    }
}

}  // namespace

std::optional<ControlChar> find_control_char(std::string_view text, size_t from) {
    size_t i = from;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            return ControlChar{i, 1, byte};
        }
        if (byte < 0x80) {
            ++i;
            continue;
        }
        // Decoding whole characters keeps continuation bytes from being taken for C1: C3 89 is
        // U+00C9 and is skipped whole, while C2 9B is U+009B and is reported with length 2.
        Utf8Char decoded = decode_utf8(text, i);
        if (decoded.length == 0) {
            // A stray byte: in a terminal that reads bytes as Latin-1, 0x9B starts a sequence.
            if (is_c1(byte)) {
                return ControlChar{i, 1, byte};
            }
            ++i;
        } else if (is_c1(decoded.code)) {
            return ControlChar{i, decoded.length, decoded.code};
        } else {
            i += decoded.length;
        }
    }
    return std::nullopt;
}

void append_control_char_escape(std::string& out, unsigned code) {
    switch (code) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            static constexpr char HEX[] = "0123456789abcdef";
            // Two digits are enough, as find_control_char() reports no code above 0x9F: 0x1B
            // becomes \x1b.
            out += "\\x";
            out += HEX[(code >> 4) & 0xF];
            out += HEX[code & 0xF];
    }
}

void append_escaping_control_chars(std::string& out, std::string_view text, LineLayout layout) {
    size_t done = 0;
    while (auto control = find_control_char(text, done)) {
        out.append(text, done, control->position - done);
        if (layout == LineLayout::kept && is_kept(text, *control)) {
            out.append(text, control->position, control->length);
        } else {
            append_control_char_escape(out, control->code);
        }
        done = control->position + control->length;
    }
    out.append(text, done);
}

std::string escape_control_chars(std::string_view text, LineLayout layout) {
    std::string out;
    // A lower bound: each escape is longer than the bytes it replaces.
    out.reserve(text.size());
    append_escaping_control_chars(out, text, layout);
    return out;
}

}  // namespace quarvel
