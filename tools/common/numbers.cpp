#include "common/numbers.h"

#include <charconv>

namespace toolkit {

std::optional<std::int64_t> parse_whole_number(std::string_view text, std::int64_t low,
                                               std::int64_t high) {
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;  // no sign, no blank
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

}  // namespace toolkit
