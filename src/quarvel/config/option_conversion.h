#pragma once
// Conversion of an option's text into its typed value, with the range check.

#include <string>

#include "quarvel/config/option_value.h"

namespace quarvel {

// The text of a failed conversion or range check, shown after "...: " in the message.
class OptionConversionFailure : public std::exception {
public:
    explicit OptionConversionFailure(std::string reason) : reason_(std::move(reason)) {}
    const char* what() const noexcept override { return reason_.c_str(); }

private:
    std::string reason_;
};

// Converts `text` as `definition.type` says and range-tests it; throws
// OptionConversionFailure with the reason.
OptionValue _option_value(const std::string& text, const OptionDefinition& definition);

std::string _str_value(const std::string& text);
bool _bool_value(const std::string& text);

}  // namespace quarvel
