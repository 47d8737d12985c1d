/*
 * Encodes names and values byte by byte, so a UTF-8 character of two bytes becomes two escapes,
 * and form_encode joins the encoded pairs.
 */
#include "quarvel/api/form_encoding.h"

namespace quarvel {
namespace {

bool is_unreserved(unsigned char byte) {
    // Plain ranges, so the answer does not depend on the locale as isalnum's does.
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           (byte >= '0' && byte <= '9') || byte == '_' || byte == '.' || byte == '-' || byte == '~';
}

}  // namespace

std::string form_encode_value(std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (is_unreserved(byte)) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // The high four bits come first: '/' is 0x2F and gives %2F.
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        }
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Each pair writes at least its "=", so out is empty only before the first one, even when
        // a name and value are empty.
        if (!out.empty()) {
            out += '&';
        }
        out += form_encode_value(name);
        out += '=';
        out += form_encode_value(value);
    }
    return out;
}

}  // namespace quarvel
