/*
 * Builds the literal in one pass over the bytes. The enclosing quote is settled first from the
 * whole input, because the loop must know which quote to escape.
 */
#include "quarvel/api/byte_string_literal.h"

namespace quarvel {

std::string byte_string_literal(std::string_view bytes) {
    bool has_single = bytes.find('\'') != std::string_view::npos;
    bool has_double = bytes.find('"') != std::string_view::npos;
    // The bytes it's give b"it's" with nothing escaped; when both kinds of quote occur, the single
    // quote encloses and is escaped inside.
    char quote = (has_single && !has_double) ? '"' : '\'';
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() + 3);
    out += 'b';
    out += quote;
    for (char c : bytes) {
        // Unsigned, so that 0xE9 gives the table indexes 14 and 9; a negative char would index
        // before the table.
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        }
    }
    out += quote;
    return out;
}

}  // namespace quarvel
