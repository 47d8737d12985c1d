/*
 * Parses the LOW:HIGH text of a capacity search, splitting it at the colon and checking each side
 * by itself before comparing the two. An empty text or side leaves the bound unset, and malformed
 * input is thrown as std::invalid_argument.
 */
#include "quarvel/loadtest/capacity_range.h"

#include <fmt/format.h>
#include <charconv>
#include <stdexcept>
#include <string>

namespace quarvel {
namespace {

std::optional<long long> parse_bound(std::string_view text, std::string_view which) {
    if (text.empty()) {
        return std::nullopt;
    }
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // std::from_chars stops at the first character that does not fit, so the end check turns down
    // "8x"; " 8", "+8" and numbers too large for long long give an error.
    if (error != std::errc() || end != text.data() + text.size()) {
        throw std::invalid_argument(
            fmt::format("{} camera count '{}' is not a whole number.", which, text));
    }
    if (value < 1 || value > MAX_CAMERA_COUNT) {
        throw std::invalid_argument(fmt::format("{} camera count {} is not between 1 and {}.",
                                                which, value, MAX_CAMERA_COUNT));
    }
    return value;
}

}  // namespace

CapacityRange parse_capacity_range(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        if (text.empty()) {
            return {};
        }
        throw std::invalid_argument(
            fmt::format("'{}' is not a range of camera counts LOW:HIGH.", text));
    }
    // The split is at the first colon: "8:16:32" leaves "16:32" as the highest, which parse_bound
    // rejects.
    CapacityRange range{parse_bound(text.substr(0, colon), "The lowest"),
                        parse_bound(text.substr(colon + 1), "The highest")};
    if (range.low && range.high && *range.low > *range.high) {
        throw std::invalid_argument(fmt::format(
            "The lowest camera count {} is above the highest, {}.", *range.low, *range.high));
    }
    return range;
}

}  // namespace quarvel
