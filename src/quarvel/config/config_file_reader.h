#pragma once
// The line format of configuration files: "name = value", "#" comments, section headers
// ignored, "$NAME" environment references substituted.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarvel {

using OrderedTexts = std::vector<std::pair<std::string, std::string>>;

// Reads the file at `path` (as given by the caller, used in messages). Absent when the
// file does not exist and is optional; NoConfigFile when it is required.
std::optional<OrderedTexts> _load_file(const std::string& path, bool is_file_optional);

// Replaces every "$" followed by a name of two or more word characters (not starting with
// a digit) by that variable's value, or by nothing when it is not set.
std::string _process_env_vars(const std::string& value);

}  // namespace quarvel
