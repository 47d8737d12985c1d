/*
 * Parses a reply and reads typed values out of it, throwing at the first thing that does not fit.
 * parse_json_reply scans the nesting before the parser runs, so the depth limit holds for every
 * document it returns. The member and list readers return references into the value they were
 * given, which must therefore outlive them. json_integer sorts by the stored kind of number and
 * leaves text to integer_from_text; both report a failure through not_whole_number.
 */
#include "quarvel/api/json_reply.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "quarvel/core/platform_errors.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/text.h"

namespace quarvel {
namespace {

// Text is shown through quoted() and other kinds as their JSON, so the message tells the text
// "null" from a real null.
[[noreturn]] void not_whole_number(const nlohmann::json& value) {
    throw ValueError("Not a whole number: " + (value.is_string()
                                                   ? quoted(value.get_ref<const std::string&>())
                                                   : value.dump()));
}

// The value must hold text, which json_integer has checked; the trimmed view points into it, so
// nothing is copied.
long long integer_from_text(const nlohmann::json& value) {
    std::string_view text = trim(value.get_ref<const std::string&>());
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // from_chars accepts a minus but no plus, hence the removal above. Without this test "+-5"
        // would be read as -5.
        if (!text.empty() && text.front() == '-') {
            not_whole_number(value);
        }
    }
    long long result = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    // All the text must be used up: "12x" stops at the x, and a number beyond long long sets
    // error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        not_whole_number(value);
    }
    return result;
}

// Checked before parsing, so that no deeper document is ever built: counts the brackets
// outside strings, whatever else is wrong with the text (the parser tells that).
void check_nesting_depth(std::string_view body) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (size_t at = 0; at < body.size(); ++at) {
        char c = body[at];
        if (in_string) {
            // In "a\"[" the escaped quote does not end the string, so the bracket after it is not
            // counted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Counted before the comparison: 64 open brackets pass and the 65th throws.
            if (++depth > MAX_JSON_REPLY_DEPTH) {
                throw nlohmann::json::parse_error::create(101, at + 1,
                                                          "arrays and objects nested deeper than " +
                                                              std::to_string(MAX_JSON_REPLY_DEPTH) +
                                                              " levels",
                                                          nullptr);
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closing bracket leaves the depth at 0; below that, later brackets could nest
            // deeper than the limit unnoticed.
            --depth;
        }
    }
}

}  // namespace

nlohmann::json parse_json_reply(std::string_view body) {
    check_nesting_depth(body);
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::out_of_range& error) {
        // A number beyond every double (1e400): as unusable as a syntax error.
        throw nlohmann::json::parse_error::create(101, 0, error.what(), nullptr);
    }
}

const nlohmann::json& json_member(const nlohmann::json& object, const std::string& key) {
    // Tested first because find() on a value that is no object just returns end(), which would be
    // reported as a missing key.
    if (!object.is_object()) {
        throw ValueError("Expected a JSON object with the member " + quoted(key) + ", got " +
                         object.type_name());
    }
    auto found = object.find(key);
    if (found == object.end()) {
        throw KeyError(key);
    }
    return *found;
}

const std::string& json_text_member(const nlohmann::json& object, const std::string& key) {
    const auto& value = json_member(object, key);
    if (!value.is_string()) {
        throw ValueError("Expected text in the member " + quoted(key) + ", got " +
                         value.type_name());
    }
    return value.get_ref<const std::string&>();
}

const nlohmann::json& json_list(const nlohmann::json& value, std::string_view what) {
    if (!value.is_array()) {
        throw ValueError("Expected a JSON list of " + std::string(what) + ", got " +
                         value.type_name());
    }
    return value;
}

long long json_integer(const nlohmann::json& value) {
    // is_number_integer() is true for unsigned values too, and the parser stores whole numbers
    // without a minus as unsigned, so those go to the next branch.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<long long>();
    }
    if (value.is_number_unsigned()) {
        auto number = value.get<unsigned long long>();
        // 9223372036854775807 still passes; one more would not fit the signed result.
        if (number > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
            not_whole_number(value);
        }
        return static_cast<long long>(number);
    }
    if (value.is_number_float()) {
        // Truncated before the range test, so 2.9 gives 2 and -2.9 gives -2. The test must come
        // before the cast, which is undefined for a double out of range.
        double number = std::trunc(value.get<double>());
        // 2^63 itself is out of range; every double below it converts exactly.
        if (!std::isfinite(number) || number < -9223372036854775808.0 ||
            number >= 9223372036854775808.0) {
            not_whole_number(value);
        }
        return static_cast<long long>(number);
    }
    if (value.is_string()) {
        return integer_from_text(value);
    }
    // Reached by null, booleans, lists and objects, which are not converted.
    not_whole_number(value);
}

}  // namespace quarvel
