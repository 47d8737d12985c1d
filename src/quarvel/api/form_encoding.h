#pragma once
// Form encoding (application/x-www-form-urlencoded) of request bodies.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel {

// One value: a space as "+", letters, digits and "_.-~" as they are, every other byte as
// "%" and two upper-case hex digits.
std::string form_encode_value(std::string_view value);

// "name=value&name=value" in the given order, names and values encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace quarvel
