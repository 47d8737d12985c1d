// Request targets: the path and the query of "/ec2/recordedTimePeriods?cameraId=...", and the form
// encoding of login bodies.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace standin {

struct Target {
    std::string path;  // percent-decoded, without the leading "/"
    std::map<std::string, std::string> query;
};

// No value for a target that is not an origin-form ("/...") or absolute ("https://host/...") path,
// or that holds a broken percent escape.
std::optional<Target> parse_target(std::string_view target);

// "a=1&b=x+y" -> {a: 1, b: "x y"}; "+" is a blank and "%XX" a byte. No value on a broken escape.
std::optional<std::map<std::string, std::string>> parse_form(std::string_view text);

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_blank);

}  // namespace standin
