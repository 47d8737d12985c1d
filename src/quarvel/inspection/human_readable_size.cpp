/*
 * Converts two textual forms of a size to bytes and throws ValueError, quoting the whole original
 * text, when the form is wrong or the result does not fit long long. The meminfo path stays in
 * integers and demands an exact layout. The df path tries plain digits first and turns to a double
 * only for the rest.
 */
#include "quarvel/inspection/human_readable_size.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "quarvel/core/platform_errors.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/text.h"
#include "quarvel/inspection/decimal_digits.h"

namespace quarvel {
namespace {

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

[[noreturn]] void fail(std::string_view what, std::string_view text) {
    throw ValueError("invalid " + std::string(what) + " size: " + quoted(text));
}

long long scaled(long long value, long long factor, std::string_view what, std::string_view text) {
    // Dividing the limit avoids the overflow that multiplying first could cause; factor must be
    // positive.
    if (value > std::numeric_limits<long long>::max() / factor) {
        fail(what, text);
    }
    return value * factor;
}

}  // namespace

long long meminfo_size_to_bytes(std::string_view text) {
    size_t blank = text.find(' ');
    auto number = blank == std::string_view::npos ? std::nullopt
                                                  : parse_decimal_digits(text.substr(0, blank));
    if (!number) {
        fail("meminfo", text);
    }
    long long value = *number;
    // Everything after the first blank must equal a unit, so a second blank fails. "1016232 kB"
    // gives 1016232 * 1024 = 1040621568.
    std::string_view unit = text.substr(blank + 1);
    if (unit == "kB") {
        return scaled(value, 1024LL, "meminfo", text);
    }
    if (unit == "MB") {
        return scaled(value, 1048576LL, "meminfo", text);
    }
    if (unit == "GB") {
        return scaled(value, 1073741824LL, "meminfo", text);
    }
    fail("meminfo", text);
}

long long df_size_to_bytes(std::string_view text) {
    std::string_view trimmed = trim(text);
    // Plain byte counts stay exact here, where a double would round some values above 2^53. Digits
    // too big for long long fall through and fail the range check below.
    if (auto bytes = parse_decimal_digits(trimmed)) {
        return *bytes;
    }
    size_t number_end = 0;
    while (number_end < trimmed.size() &&
           (is_decimal_digit(trimmed[number_end]) || trimmed[number_end] == '.')) {
        ++number_end;
    }
    std::string number(trimmed.substr(0, number_end));
    std::string_view unit = trim(trimmed.substr(number_end));
    // "-5" has no leading number, so all of it lands in the unit and fails here.
    for (char c : unit) {
        if (!is_letter(c)) {
            fail("df", text);
        }
    }
    char* end = nullptr;
    double amount = number.empty() ? 0.0 : std::strtod(number.c_str(), &end);
    // strtod must use up the whole number: "1.2.3" stops after "1.2" and fails.
    if (number.empty() || end != number.c_str() + number.size()) {
        fail("df", text);
    }
    double factor = unit == "k"   ? 1024.0
                    : unit == "M" ? 1048576.0
                    : unit == "G" ? 1073741824.0
                                  : 1.0;
    double bytes = std::trunc(amount * factor);
    // 2^63 itself does not fit; every double below it does.
    if (!(bytes < 9223372036854775808.0)) {
        fail("df", text);
    }
    return static_cast<long long>(bytes);
}

}  // namespace quarvel
