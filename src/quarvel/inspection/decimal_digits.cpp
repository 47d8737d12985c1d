/*
 * Accepts text made only of ASCII digits and gives its value, or nothing.
 */
#include "quarvel/inspection/decimal_digits.h"

#include <limits>

namespace quarvel {

bool is_decimal_digit(char c) {
    return c >= '0' && c <= '9';
}

std::optional<long long> parse_decimal_digits(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    long long value = 0;
    for (char c : text) {
        if (!is_decimal_digit(c)) {
            return std::nullopt;
        }
        int digit = c - '0';
        // Tested before multiplying, as signed overflow is undefined: 922337203685477580 may take
        // a 7 but not an 8.
        if (value > (std::numeric_limits<long long>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace quarvel
