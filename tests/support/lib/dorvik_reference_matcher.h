/*
 * Compiles three patterns once, then tries them on each line in a fixed order; the first that
 * matches decides the kind, and its named groups are copied into the result. Every match writes
 * its offsets into the one data_ block, which named() reads back, so an object must not serve two
 * threads at once.
 */
#pragma once
// The regex engine (PCRE2) running the stream reader's line patterns as written: the reference
// that the hand-made matcher must equal, for its unit tests and its fuzz target.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quarvel/load/dorvik_line_patterns.h"

namespace quarvel::testkit {

// The regex engine running the patterns as written: the reference the matcher must equal.
class DorvikReferenceMatcher {
public:
    struct Result {
        bool decided = true;  // false when the engine gave up (match limit)
        DorvikLineKind kind = DorvikLineKind::unrecognized;
        std::string group;  // message, stream_id or failed
        std::string timestamp;
    };

    // Ten offset pairs hold the whole match and groups 1 to 9, so a group read by name must be
    // numbered 9 or lower.
    DorvikReferenceMatcher()
        : warning_(compile(_dorvik_warning_regex)),
          frame_(compile(_dorvik_frame_regex)),
          summary_(compile(_dorvik_summary_regex)),
          data_(pcre2_match_data_create(10, nullptr), &pcre2_match_data_free) {}

    Result match(std::string_view line) {
        Result result;
        // Order matters: a line that fits both warning and frame is reported as a warning.
        for (auto [kind, code] : {std::pair{DorvikLineKind::warning, warning_.get()},
                                  std::pair{DorvikLineKind::frame, frame_.get()},
                                  std::pair{DorvikLineKind::summary, summary_.get()}}) {
            int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0,
                                 data_.get(), nullptr);
            if (rc == PCRE2_ERROR_NOMATCH) {
                continue;
            }
            // Besides the match limit, this catches a line that is not valid UTF-8, which
            // PCRE2_UTF makes an error. Later patterns are not tried.
            if (rc < 0) {
                result.decided = false;
                return result;
            }
            result.kind = kind;
            const char* group = kind == DorvikLineKind::warning ? "message"
                                : kind == DorvikLineKind::frame ? "stream_id"
                                                                : "failed";
            result.group = named(code, line, group);
            if (kind == DorvikLineKind::frame) {
                result.timestamp = named(code, line, "timestamp");
            }
            return result;
        }
        return result;
    }

private:
    using Code = std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>;

    static Code compile(std::string_view pattern) {
        std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
            pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
        // Set explicitly because the default depends on how PCRE2 was built; with LF, a dot also
        // matches a carriage return.
        pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
        int error = 0;
        PCRE2_SIZE offset = 0;
        Code code(
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &error, &offset, context.get()),
            &pcre2_code_free);
        if (!code) {
            throw std::runtime_error("pattern does not compile: " + std::string(pattern));
        }
        // The result can be ignored: without JIT support, pcre2_match interprets the pattern
        // instead.
        pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
        return code;
    }

    // Valid only straight after a successful match of the same code. Group 2 has its start in slot
    // 4 and its end in slot 5, so offsets 7 and 12 give five bytes. A group that took no part in
    // the match has an unset offset, and substr throws.
    std::string named(pcre2_code* code, std::string_view line, const char* name) {
        int number = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(name));
        PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_.get());
        return std::string(
            line.substr(ovector[2 * number], ovector[2 * number + 1] - ovector[2 * number]));
    }

    Code warning_;
    Code frame_;
    Code summary_;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data_;
};

}  // namespace quarvel::testkit
