/*
 * Renders a typed option value as message text by visiting the variant with one overload per
 * alternative.
 */
#include "quarvel/config/option_value.h"

#include "quarvel/core/numbers.h"
#include "quarvel/core/quoted.h"

namespace quarvel {

std::string format_option_value(const OptionValue& value) {
    struct Formatter {
        std::string operator()(const std::string& text) const { return quoted(text); }
        std::string operator()(long long number) const { return format_number(number); }
        std::string operator()(double number) const { return format_number(number); }
        // Having its own overload keeps a bool from being taken for a number.
        std::string operator()(bool flag) const { return format_bool(flag); }
        std::string operator()(const std::vector<long long>& list) const {
            std::string out = "[";
            // The separator goes before each element but the first, so an empty list gives "[]".
            for (size_t i = 0; i < list.size(); ++i) {
                out += (i ? ", " : "") + format_number(list[i]);
            }
            return out + "]";
        }
    };
    return std::visit(Formatter{}, value);
}

}  // namespace quarvel
