/*
 * Wraps the 8-bit PCRE2 library and reports matches as byte offsets into the subject. The
 * constructor compiles the pattern once and code_ owns the result; each search() allocates its own
 * match data, so concurrent searches share only the compiled pattern. No match is an empty result,
 * while other matching errors throw.
 */
#include "quarvel/core/regex.h"

// Must precede pcre2.h, which reads it to choose what the pcre2_ names without a width suffix
// mean.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

#include "quarvel/core/platform_errors.h"

namespace quarvel {
namespace {

pcre2_code* as_code(void* code) {
    return static_cast<pcre2_code*>(code);
}

std::string error_text(int error_code) {
    PCRE2_UCHAR buffer[256];
    int length = pcre2_get_error_message(error_code, buffer, sizeof buffer);
    return length < 0 ? "unknown PCRE2 error" : std::string(reinterpret_cast<char*>(buffer));
}

}  // namespace

void Regex::CodeDeleter::operator()(void* code) const {
    pcre2_code_free(as_code(code));
}

Regex::Regex(std::string_view pattern, uint32_t options) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options, &error_code, &error_offset, nullptr);
    if (code == nullptr) {
        throw AssertionError("Invalid regular expression '" + std::string(pattern) +
                             "' at offset " + std::to_string(error_offset) + ": " +
                             error_text(error_code));
    }
    code_.reset(code);
}

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t start) const {
    // A start equal to the size is allowed, since a pattern can match the empty text at the end.
    if (start > subject.size()) {
        return std::nullopt;
    }
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(as_code(code_.get()), nullptr),
        &pcre2_match_data_free);
    if (!data) {
        throw std::bad_alloc();
    }
    int rc = pcre2_match(as_code(code_.get()), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                         subject.size(), start, 0, data.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) {
        return std::nullopt;
    }
    if (rc < 0) {
        throw std::runtime_error("Regular expression matching failed: " + error_text(rc));
    }
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    // Counts the pattern's groups plus one, unlike rc, which stops at the last group that matched.
    uint32_t pairs = pcre2_get_ovector_count(data.get());
    Match match;
    match.whole = {ovector[0], ovector[1]};
    for (uint32_t i = 1; i < pairs; ++i) {
        // Group 1 lies in ovector[2] and ovector[3]. An unset group still gets an entry, so group
        // i stays at groups[i - 1].
        if (ovector[2 * i] == PCRE2_UNSET) {
            match.groups.emplace_back(std::nullopt);
        } else {
            match.groups.emplace_back(Span{ovector[2 * i], ovector[2 * i + 1]});
        }
    }
    return match;
}

std::string Regex::escape(std::string_view literal) {
    std::string out;
    out.reserve(literal.size() * 2);
    for (char c : literal) {
        // Letters and digits stay bare because a backslash can give them a meaning, as in \d.
        // Bytes from 0x80 stay bare so that no UTF-8 sequence is split.
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || static_cast<unsigned char>(c) >= 0x80;
        if (!word) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

}  // namespace quarvel
