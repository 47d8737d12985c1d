#pragma once
// One configuration file of "name = value" lines, checked against an option definition
// and converted into typed values.

#include <optional>
#include <string>
#include <vector>

#include "quarvel/config/option_value.h"

namespace quarvel {

// Name/value pairs in file order.
using OrderedOptions = std::vector<std::pair<std::string, OptionValue>>;
using OrderedTexts = std::vector<std::pair<std::string, std::string>>;

class ConfigParser {
public:
    // Without a definition every value stays text and any name is accepted. An optional
    // file needs a definition. Throws the configuration errors of errors.h.
    explicit ConfigParser(const std::string& filepath,
                          const std::optional<ConfigDefinition>& definition = std::nullopt,
                          bool is_file_optional = false);

    // The value of an option; KeyError when the name is not there.
    const OptionValue& operator[](const std::string& key) const;
    std::optional<OptionValue> get(const std::string& key) const;
    OptionValue get(const std::string& key, OptionValue default_value) const;

    // Typed reads; a value of another type is a failed internal invariant.
    const std::string& str(const std::string& key) const;
    long long integer(const std::string& key) const;
    double number(const std::string& key) const;  // "float" options, also a whole default
    bool flag(const std::string& key) const;
    const std::vector<long long>& int_list(const std::string& key) const;

    // Absolute, symbolic links resolved; set also when an optional file was missing.
    const std::string& filepath() const { return filepath_; }
    const OrderedOptions& options() const { return options_; }
    // The texts as written (after comments, trimming and substitution); absent when an
    // optional file was missing.
    const std::optional<OrderedTexts>& OPTIONS_FROM_FILE() const { return options_from_file_; }

private:
    std::string filepath_;
    std::optional<OrderedTexts> options_from_file_;
    OrderedOptions options_;
};

}  // namespace quarvel
