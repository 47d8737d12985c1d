/*
 * Turns numbers into message text and does whole-number arithmetic that clamps at the ends of long
 * long. For doubles, format_number takes digits and a decimal exponent from shortest_digits and
 * places only the sign, point and zeros itself. The functions share no state, so the order of
 * calls does not matter.
 */
#include "quarvel/core/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace quarvel {

std::string format_number(long long value) {
    return std::to_string(value);
}

std::string format_bool(bool value) {
    return value ? "True" : "False";
}

long long round_half_even(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // floor keeps diff in [0, 1) for negative values too: -2.5 gives whole -3 and diff 0.5, and as
    // -3 is odd it moves up to -2. For an infinity diff is NaN, both comparisons fail, and the
    // range checks below clamp it.
    double whole = std::floor(value);
    double diff = value - whole;
    if (diff > 0.5 || (diff == 0.5 && std::fmod(whole, 2.0) != 0.0)) {
        whole += 1.0;
    }
    // 2^63 itself is out of range; every double below it converts exactly.
    if (whole >= 9223372036854775808.0) {
        return std::numeric_limits<long long>::max();
    }
    if (whole < -9223372036854775808.0) {
        return std::numeric_limits<long long>::min();
    }
    return static_cast<long long>(whole);
}

namespace {

// The end of the range that an overflowing result lies beyond.
long long saturated(bool towards_max) {
    return towards_max ? std::numeric_limits<long long>::max()
                       : std::numeric_limits<long long>::min();
}

}  // namespace

long long saturating_add(long long a, long long b) {
    long long result = 0;
    // A sum overflows only when both operands have the same sign, so b alone tells which end was
    // passed.
    return __builtin_add_overflow(a, b, &result) ? saturated(b > 0) : result;
}

long long saturating_sub(long long a, long long b) {
    long long result = 0;
    // Subtracting a negative b can only overflow upwards, a positive b only downwards.
    return __builtin_sub_overflow(a, b, &result) ? saturated(b < 0) : result;
}

long long saturating_mul(long long a, long long b) {
    long long result = 0;
    return __builtin_mul_overflow(a, b, &result) ? saturated((a < 0) == (b < 0)) : result;
}

namespace {

// The shortest round-tripping digits and the decimal exponent of their first digit.
struct ShortestDigits {
    std::string digits;
    int exponent;
};

ShortestDigits shortest_digits(double magnitude) {
    char buffer[64];
    // Without a precision to_chars gives the shortest text that reads back as the same double:
    // 150.0 becomes "1.5e+02", hence digits "15" and exponent 2.
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    std::string_view text(buffer, result.ptr - buffer);
    auto e_pos = text.find('e');
    ShortestDigits out;
    for (char c : text.substr(0, e_pos)) {
        if (c != '.') {
            out.digits += c;
        }
    }
    out.exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
    return out;
}

}  // namespace

// Lays the shortest digits out as fixed notation for exponents from -4 to 15 and as
// scientific notation otherwise, the form users know from the configuration files.
std::string format_number(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss; it prints
    // as "-0.0".
    std::string sign = std::signbit(value) ? "-" : "";
    if (value == 0.0) {
        return sign + "0.0";
    }
    auto [digits, exponent] = shortest_digits(std::fabs(value));
    int count = static_cast<int>(digits.size());
    if (exponent >= -4 && exponent < 16) {
        std::string text;
        if (exponent < 0) {
            // 0.00015 has digits "15" and exponent -4, so three zeros follow the point.
            text = "0." + std::string(-exponent - 1, '0') + digits;
        } else if (exponent + 1 >= count) {
            // 1500.0 has digits "15" and exponent 3, so two zeros fill up to the point.
            text = digits + std::string(exponent + 1 - count, '0') + ".0";
        } else {
            text = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
        }
        return sign + text;
    }
    std::string mantissa = digits.substr(0, 1);
    if (count > 1) {
        mantissa += "." + digits.substr(1);
    }
    std::string exponent_text = std::to_string(std::abs(exponent));
    // The exponent has at least two digits: 1e-5 gives "1e-05".
    if (exponent_text.size() < 2) {
        exponent_text = "0" + exponent_text;
    }
    return sign + mantissa + "e" + (exponent < 0 ? "-" : "+") + exponent_text;
}

}  // namespace quarvel
