#pragma once
// Whole numbers in box output, read without trusting the text to fit.

#include <optional>
#include <string_view>

namespace quarvel {

bool is_decimal_digit(char c);

// The text as a non-negative whole number: digits only, nothing around them. Absent for any
// other text and for a number too big for long long.
std::optional<long long> parse_decimal_digits(std::string_view text);

}  // namespace quarvel
