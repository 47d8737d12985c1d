/*
 * ASCII code points are decided by plain comparisons, the others by matching a single UTF-8
 * encoded character against a compiled pattern. engine_classes() asks both patterns at once and
 * keeps the two answers as bits in one cache, which the word test and the digit test share. The
 * engine tells only whether a character is a digit, so its value is worked out from the digits
 * just before it.
 */
#include "quarvel/load/regex_char_classes.h"

// Must precede the include: it makes the unsuffixed pcre2 names stand for the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "quarvel/core/platform_errors.h"

namespace quarvel {
namespace {

// Non-ASCII code points are rare in reader lines, so the engine itself answers for them
// (its Unicode tables are the reference) and the answers are cached per thread.
class EngineClass {
public:
    explicit EngineClass(const char* pattern) {
        int error_code = 0;
        PCRE2_SIZE error_offset = 0;
        // PCRE2_UCP makes \w and \d go by Unicode properties.
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &error_code, &error_offset,
                              nullptr);
        QUARVEL_ASSERT(code_ != nullptr);
    }
    ~EngineClass() { pcre2_code_free(code_); }
    EngineClass(const EngineClass&) = delete;
    EngineClass& operator=(const EngineClass&) = delete;

    bool contains(char32_t code_point) const {
        char utf8[4];
        size_t length = encode(code_point, utf8);
        // A match writes into this block, so each thread has its own, while the compiled pattern
        // is only read and can be shared. One pair of offsets is enough for patterns without
        // groups.
        thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
            pcre2_match_data_create(1, nullptr), &pcre2_match_data_free);
        // The engine does not check the text here, so the caller must pass a valid code point.
        // Errors are negative, like a failed match, and count as "not in the class".
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(utf8), length, 0,
                             PCRE2_NO_UTF_CHECK, data.get(), nullptr);
        return rc > 0;
    }

private:
    // Writes one to four bytes and returns their number: U+0663 becomes D9 A3. The range is not
    // checked here.
    static size_t encode(char32_t c, char* out) {
        if (c < 0x80) {
            out[0] = static_cast<char>(c);
            return 1;
        }
        if (c < 0x800) {
            out[0] = static_cast<char>(0xC0 | (c >> 6));
            out[1] = static_cast<char>(0x80 | (c & 0x3F));
            return 2;
        }
        if (c < 0x10000) {
            out[0] = static_cast<char>(0xE0 | (c >> 12));
            out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[2] = static_cast<char>(0x80 | (c & 0x3F));
            return 3;
        }
        out[0] = static_cast<char>(0xF0 | (c >> 18));
        out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (c & 0x3F));
        return 4;
    }

    pcre2_code* code_ = nullptr;
};

const EngineClass& word_class() {
    // Compiled once, on first use, even when several threads arrive together.
    static const EngineClass engine_class("\\w");
    return engine_class;
}

const EngineClass& digit_class() {
    static const EngineClass engine_class("\\d");
    return engine_class;
}

// Surrogates and values above 0x10FFFF have no valid UTF-8 form, so they must be sorted out before
// encode().
bool is_valid_code_point(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Bit 0: \w; bit 1: \d.
std::uint8_t engine_classes(char32_t c) {
    // Needs no lock, being per thread. Entries are never dropped, so it grows with the number of
    // distinct code points asked about, invalid ones included.
    thread_local std::unordered_map<char32_t, std::uint8_t> cache;
    if (auto it = cache.find(c); it != cache.end()) {
        return it->second;
    }
    std::uint8_t classes = 0;
    if (is_valid_code_point(c)) {
        classes = static_cast<std::uint8_t>((word_class().contains(c) ? 1 : 0) |
                                            (digit_class().contains(c) ? 2 : 0));
    }
    cache.emplace(c, classes);
    return classes;
}

bool is_engine_digit(char32_t c) {
    return (engine_classes(c) & 2) != 0;
}

}  // namespace

bool _is_regex_word_char(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    }
    return (engine_classes(c) & 1) != 0;
}

int _regex_digit_value(char32_t c) {
    if (c < 0x80) {
        return c >= '0' && c <= '9' ? static_cast<int>(c - '0') : -1;
    }
    if (!is_engine_digit(c)) {
        return -1;
    }
    // Unicode encodes every set of decimal digits as ten consecutive code points from zero
    // to nine, and adjacent sets follow each other, so the position inside the run of
    // digits gives the value.
    int run = 0;
    // Counts the digits directly before c. U+0663 has three, U+0660 to U+0662, so its value is 3.
    // U+1D7D8 follows a whole set that starts at U+1D7CE, so its run is 10 and its value 0. The
    // bound keeps the walk out of ASCII.
    while (c - run - 1 >= 0x80 && is_engine_digit(c - run - 1)) {
        ++run;
    }
    return run % 10;
}

}  // namespace quarvel
