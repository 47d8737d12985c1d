/*
 * Quotes in two passes: the first looks for a character outside the plain set, and only if there
 * is one does the second build a quoted copy.
 */
#include "quarvel/box/shell_quote.h"

namespace quarvel {
namespace {

bool is_safe_char(char c) {
    bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alphanumeric || std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view value) {
    // Left unquoted, an empty value would vanish from the command line instead of standing as an
    // argument.
    if (value.empty()) {
        return "''";
    }
    bool safe = true;
    for (char c : value) {
        safe = safe && is_safe_char(c);
    }
    if (safe) {
        return std::string(value);
    }
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and reopens them, so it's becomes
            // 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

}  // namespace quarvel
