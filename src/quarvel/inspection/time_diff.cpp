/*
 * Measures how far the box's clock is from the host's and throws when the gap exceeds the
 * configured threshold. _check_time_diff runs date on the box, has _parse_box_time read the
 * answer, takes the host's time and logs the signed difference before judging it, so the figure is
 * logged even when the check fails.
 */
#include "quarvel/inspection/time_diff.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include "quarvel/config/option_value.h"
#include "quarvel/core/clock.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/text.h"
#include "quarvel/inspection/decimal_digits.h"

namespace quarvel {
namespace {

// Optional sign, digits, optional fraction: no exponent, no inf or nan, which would make
// every comparison pass.
bool is_decimal_number(std::string_view text) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    // Digits on both sides of the dot share one count, so "5." and ".5" pass while "." and "+" do
    // not.
    size_t digits = 0;
    while (i < text.size() && is_decimal_digit(text[i])) {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_decimal_digit(text[i])) {
            ++i;
            ++digits;
        }
    }
    return digits > 0 && i == text.size();
}

}  // namespace

double host_wall_clock_s() {
    return wall_now_s();
}

std::optional<double> _parse_box_time(std::string_view output) {
    std::string_view text = trim(output);
    // "1700000000.%N" becomes "1700000000": whole seconds only, so up to a second of the box's
    // time is lost.
    if (text.ends_with(".%N")) {
        text.remove_suffix(3);
    }
    if (!is_decimal_number(text)) {
        return std::nullopt;
    }
    // strtod needs a terminating null, which a string_view does not promise; the copy provides it.
    return std::strtod(std::string(text).c_str(), nullptr);
}

void _check_time_diff(const BoxConnection& connection, const ConfigParser& ini,
                      const std::function<double()>& host_now) {
    auto output = connection.eval("date +%s.%N");
    if (!output || output->empty()) {
        throw BoxCommandError("Unable to get current box time using the `date` command.");
    }
    auto box_time = _parse_box_time(*output);
    if (!box_time) {
        throw BoxStateError("Cannot parse output of the `date` command.");
    }
    double difference = *box_time - host_now();
    log::write(fmt::format("Time difference (box time minus host time): {:.3f} s.", difference));
    // The sign does not matter, and a difference equal to the threshold passes.
    if (std::fabs(difference) > ini.number("timeDiffThresholdSeconds")) {
        throw BoxStateError("The box time differs from the host time by more than " +
                            format_option_value(ini["timeDiffThresholdSeconds"]) + " s.");
    }
}

}  // namespace quarvel
