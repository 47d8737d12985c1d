/*
 * Parses and combines whole numbers without signed overflow. Parsing answers nullopt for whatever
 * it refuses; the arithmetic always gives a number, clamped to the int64 limits.
 */
#include "common/numbers.h"

#include <charconv>
#include <limits>

namespace toolkit {

std::optional<std::int64_t> parse_whole_number(std::string_view text, std::int64_t low,
                                               std::int64_t high) {
    // from_chars would itself accept a leading minus, so "-5" has to be turned away here.
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;  // no sign, no blank
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters: "12x" stops at the x. Digits beyond int64 come
    // back as an error.
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

namespace {

std::int64_t saturated(bool towards_max) {
    return towards_max ? std::numeric_limits<std::int64_t>::max()
                       : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    // A sum overflows only when both operands have the same sign, so b alone tells the direction.
    return __builtin_add_overflow(a, b, &result) ? saturated(b > 0) : result;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    // Equal signs overflow upwards, unequal ones downwards; a zero operand never overflows.
    return __builtin_mul_overflow(a, b, &result) ? saturated((a < 0) == (b < 0)) : result;
}

}  // namespace toolkit
