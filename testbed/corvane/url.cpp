/*
 * Splits request targets and form bodies into percent-decoded strings. parse_target() reduces an
 * absolute URL to its path, cuts it at the first "?", decodes the path and leaves the query to
 * parse_form(), which decodes keys and values separately. Splitting comes before decoding
 * throughout, so an escaped "&", "=" or "?" stays part of the text it is in. A broken escape
 * anywhere makes the whole result empty instead of partial.
 */
#include "url.h"

namespace standin {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape cut short by the end of the text counts as a bad digit, so "%2" is
            // refused, while "%2F" gives 2 * 16 + 15 = 47, a "/".
            const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+' && plus_is_blank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::map<std::string, std::string>> parse_form(std::string_view text) {
    std::map<std::string, std::string> fields;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        // Empty pairs, as in "a=1&&b=2" or after a trailing "&", are skipped rather than stored
        // under an empty key.
        if (pair.empty()) {
            continue;
        }
        // Only the first "=" separates, so "a=b=c" gives a the value "b=c"; a pair without one
        // becomes a key with an empty value.
        const auto eq = pair.find('=');
        auto key = percent_decode(pair.substr(0, eq), true);
        auto value = percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
        if (!key || !value) {
            return std::nullopt;
        }
        fields.emplace(std::move(*key), std::move(*value));  // the first of repeated keys wins
    }
    return fields;
}

std::optional<Target> parse_target(std::string_view target) {
    if (target.starts_with("http://") || target.starts_with("https://") ||
        target.starts_with("rtsp://") || target.starts_with("rtsps://")) {
        const auto scheme_end = target.find("://") + 3;
        const auto slash = target.find('/', scheme_end);
        // An absolute URL without any slash after the host stands for the root path.
        target = slash == std::string_view::npos ? std::string_view{"/"} : target.substr(slash);
    }
    if (target.empty() || target.front() != '/') {
        return std::nullopt;
    }
    const auto question = target.find('?');
    // The leading "/" is left out: for "/a?b" the "?" is at 2, so one character is taken. "+"
    // stays literal, being a blank only in form encoding.
    auto path =
        percent_decode(target.substr(1, question == std::string_view::npos ? std::string_view::npos
                                                                           : question - 1),
                       false);
    if (!path) {
        return std::nullopt;
    }
    Target result{std::move(*path), {}};
    if (question != std::string_view::npos) {
        auto query = parse_form(target.substr(question + 1));
        if (!query) {
            return std::nullopt;
        }
        result.query = std::move(*query);
    }
    return result;
}

}  // namespace standin
