/*
 * Turns the text of one option into the typed value its definition asks for, or throws
 * OptionConversionFailure with a reason fit for a message. _option_value picks the converter by
 * type name; numeric results then pass through _check_range, list elements one at a time. Syntax
 * is checked before the library parsers run, so bad notation and overflow give different reasons.
 * The functions share no state.
 */
#include "quarvel/config/option_conversion.h"
#include "quarvel/core/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "quarvel/core/numbers.h"

namespace quarvel {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Empty text is refused, which is how a lone sign or an exponent without digits ("1e") fails in
// the callers.
bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

long long int_value(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        digits.remove_prefix(1);
    }
    // This test also guards the text.front() below, since empty text ends here.
    if (!all_digits(digits)) {
        throw OptionConversionFailure("Not a whole number.");
    }
    // from_chars takes no leading "+".
    std::string_view number = text.front() == '+' ? std::string_view(text).substr(1) : text;
    long long value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // With the syntax already checked, only overflow can fail here, for example
    // 9223372036854775808, one above the largest long long.
    if (error != std::errc() || end != number.data() + number.size()) {
        throw OptionConversionFailure("The whole number is out of range.");
    }
    return value;
}

// Decimal notation only: optional sign, digits with an optional fraction, optional exponent.
bool is_decimal_number(std::string_view text) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    size_t int_digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        ++i, ++int_digits;
    }
    size_t frac_digits = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i, ++frac_digits;
        }
    }
    // Digits may stand on either side of the point, so "5." and ".5" pass, while "." or a bare
    // sign does not.
    if (int_digits + frac_digits == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (!all_digits(text.substr(i))) {
            return false;
        }
        return true;
    }
    return i == text.size();
}

// The syntax test comes first because strtod alone would also take "inf", "nan", hexadecimal and
// leading blanks, and would stop silently at trailing text.
double float_value(const std::string& text) {
    if (!is_decimal_number(text)) {
        throw OptionConversionFailure("Not a number.");
    }
    double value = std::strtod(text.c_str(), nullptr);
    // strtod reports overflow as infinity, as for "1e999"; a number too small to represent is not
    // refused.
    if (std::isinf(value)) {
        throw OptionConversionFailure("The number is out of range.");
    }
    return value;
}

double as_double(const RangeBound& bound) {
    return std::visit([](auto v) { return static_cast<double>(v); }, bound);
}

// Formats the bound in the type it is held in, so a whole bound does not go through double.
std::string bound_text(const RangeBound& bound) {
    return std::visit([](auto v) { return format_number(v); }, bound);
}

bool is_zero(const RangeBound& bound) {
    return as_double(bound) == 0.0;
}

// Both bounds are inclusive, and either may be absent. A lower bound of 0 is enforced, but an
// upper bound of 0 switches the upper test off: with 0 to 0, -1 fails and 500 passes.
template <typename Number>
void _check_range(Number value, const std::optional<OptionRange>& range) {
    if (!range) {
        return;
    }
    if (range->lower && static_cast<double>(value) < as_double(*range->lower)) {
        throw OptionConversionFailure("Must not be less than " + bound_text(*range->lower) + ".");
    }
    if (range->upper && !is_zero(*range->upper) &&
        static_cast<double>(value) > as_double(*range->upper)) {
        throw OptionConversionFailure("Must not be greater than " + bound_text(*range->upper) +
                                      ".");
    }
}

std::vector<long long> _int_list_value(const std::string& text,
                                       const std::optional<OptionRange>& range) {
    std::string inner = text;
    // The brackets are optional but go only as a pair; a single one stays and makes its element
    // fail as a number.
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') {
        inner = inner.substr(1, inner.size() - 2);
    }
    inner = std::string(trim(inner));
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        auto comma = inner.find(',', start);
        // For the last piece comma is npos, and substr cuts the oversized length at the end of the
        // text.
        pieces.emplace_back(trim(std::string_view(inner).substr(start, comma - start)));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // Only a wholly empty list gets this reason; a gap as in "1,,2" fails in int_value instead.
    if (pieces.size() == 1 && pieces[0].empty()) {
        throw OptionConversionFailure("The list of integers is empty.");
    }
    std::vector<long long> values;
    for (const auto& piece : pieces) {
        long long value = int_value(piece);
        _check_range(value, range);
        values.push_back(value);
    }
    return values;
}

}  // namespace

// Removes one matching pair of outer quotes and leaves everything inside as it is, with no escape
// handling. Unpaired or differing quotes stay; a lone quote character counts as both ends and
// gives empty text.
std::string _str_value(const std::string& text) {
    if (!text.empty() && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front()) {
        return text.size() == 1 ? std::string() : text.substr(1, text.size() - 2);
    }
    return text;
}

bool _bool_value(const std::string& text) {
    std::string word = lower(text);
    if (word == "true" || word == "yes" || word == "1") {
        return true;
    }
    if (word == "false" || word == "no" || word == "0") {
        return false;
    }
    throw OptionConversionFailure(
        "Expected one of: true, yes, 1, false, no, 0 (case-insensitive).");
}

// The definition must carry a type, as it is dereferenced untested. Ranges are ignored for "str"
// and "bool", and any name not matched here is converted as an integer list.
OptionValue _option_value(const std::string& text, const OptionDefinition& definition) {
    const std::string& type = *definition.type;
    if (type == "str") {
        return _str_value(text);
    }
    if (type == "bool") {
        return _bool_value(text);
    }
    if (type == "int") {
        long long value = int_value(text);
        _check_range(value, definition.range);
        return value;
    }
    if (type == "float") {
        double value = float_value(text);
        _check_range(value, definition.range);
        return value;
    }
    return _int_list_value(text, definition.range);
}

}  // namespace quarvel
