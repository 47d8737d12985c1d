/*
 * Copies the plain stretches between control characters and writes an escape for each control
 * character, in one pass.
 */
#include "quarvel/core/quoted.h"

#include "quarvel/core/control_chars.h"

namespace quarvel {
namespace {

void append_plain(std::string& out, std::string_view text, char quote) {
    for (char c : text) {
        // Without doubled backslashes, a literal backslash followed by n would look like an
        // escaped line break.
        if (c == '\\' || c == quote) {
            out += '\\';
        }
        out += c;
    }
}

}  // namespace

std::string quoted(std::string_view text) {
    bool has_single = text.find('\'') != std::string_view::npos;
    bool has_double = text.find('"') != std::string_view::npos;
    // Text holding both kinds of quote gets single quotes, with its own single quotes escaped.
    char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(text.size() + 2);
    out += quote;
    size_t done = 0;
    // Control characters would garble the console and the log.
    while (auto control = find_control_char(text, done)) {
        append_plain(out, text.substr(done, control->position - done), quote);
        append_control_char_escape(out, control->code);
        done = control->position + control->length;
    }
    append_plain(out, text.substr(done), quote);
    out += quote;
    return out;
}

}  // namespace quarvel
