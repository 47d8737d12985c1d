#pragma once
// Perl-compatible regular expressions (PCRE2) over bytes: groups, backtracking, greedy
// repetition. A compiled pattern is immutable and may be used by several threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

class Regex {
public:
    struct Span {
        size_t begin = 0;
        size_t end = 0;
    };
    struct Match {
        Span whole;
        // Group 1 onwards; absent for a group that took no part in the match.
        std::vector<std::optional<Span>> groups;
    };

    // `options` are PCRE2 compile options. A faulty pattern is a failed internal invariant.
    explicit Regex(std::string_view pattern, uint32_t options = 0);

    // The first match starting at or after `start`.
    std::optional<Match> search(std::string_view subject, size_t start = 0) const;

    // A pattern that matches `literal` exactly.
    static std::string escape(std::string_view literal);

private:
    struct CodeDeleter {
        void operator()(void* code) const;
    };
    std::unique_ptr<void, CodeDeleter> code_;
};

}  // namespace quarvel
