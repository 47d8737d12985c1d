#pragma once
// A typed configuration value, and the definition an option is checked against.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quarvel {

// "str", "int", "float", "bool", "intList". A default keeps its own type, so a "float"
// option may hold a whole number (the default 3 of timeDiffThresholdSeconds).
using OptionValue = std::variant<std::string, long long, double, bool, std::vector<long long>>;

// A range bound as written in the option table: whole (1, 65535) or fractional (0.0, 1.0).
using RangeBound = std::variant<long long, double>;

struct OptionRange {
    std::optional<RangeBound> lower;
    std::optional<RangeBound> upper;  // 0 means no upper bound
};

struct OptionDefinition {
    std::optional<std::string> type;  // absent only in faulty tables
    std::optional<OptionRange> range;
    std::optional<OptionValue> default_value;  // absent: the option is mandatory
};

// Name to definition, in definition order.
using ConfigDefinition = std::vector<std::pair<std::string, OptionDefinition>>;

// A value in the form messages show it: text quoted, numbers and truth values plainly,
// lists as [1, 2, 4].
std::string format_option_value(const OptionValue& value);

}  // namespace quarvel
