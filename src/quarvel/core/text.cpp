/*
 * Trims, splits, indents and escapes text byte by byte. Trimming and splitting at white space
 * share is_blank_char(), whose fixed list does not depend on the locale. The trim functions return
 * views into the caller's text, which must outlive them, while the others return copies.
 */
#include "quarvel/core/text.h"

#include <cstdio>

#include "quarvel/core/utf8.h"

namespace quarvel {

bool is_blank_char(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(current));
            // A moved-from string has unspecified content, so it is emptied before the next line.
            current.clear();
            // Takes both characters as one line end, so "a\r\nb" gives two lines and no empty one
            // between.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        lines.push_back(std::move(current));
    }
    return lines;
}

std::string_view trim_right(std::string_view text) {
    while (!text.empty() && is_blank_char(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank_char(text.front())) {
        text.remove_prefix(1);
    }
    return trim_right(text);
}

std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank_char(text[i])) {
            ++i;
        }
        size_t start = i;
        while (i < text.size() && !is_blank_char(text[i])) {
            ++i;
        }
        // False only when white space ran to the end of the text.
        if (i > start) {
            tokens.emplace_back(text.substr(start, i - start));
        }
    }
    return tokens;
}

std::string indent_lines(std::string_view text, std::string_view indent) {
    std::string out;
    out.reserve(text.size() + indent.size());
    bool line_start = true;
    for (char c : text) {
        // Empty lines are indented too: "a\n\nb" gets three indents.
        if (line_start) {
            out += indent;
            line_start = false;
        }
        out += c;
        line_start = c == '\n';
    }
    return out;
}

std::string backslash_escaped(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        auto bad = find_invalid_utf8(bytes);
        if (!bad) {
            out += bytes;
            break;
        }
        out += bytes.substr(0, *bad);
        char escaped[8];
        // The unsigned cast keeps a negative char from printing as eight hex digits, which would
        // not fit the buffer.
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(bytes[*bad]));
        out += escaped;
        // Skips just the bad byte, so a valid character right after it is kept.
        bytes.remove_prefix(*bad + 1);
    }
    return out;
}

}  // namespace quarvel
