// Whole numbers from the command line and the wire: decimal digits only, within a range; and
// arithmetic on numbers from the wire that gives the range's nearest end where the result
// would leave it, instead of undefined behaviour.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace toolkit {

std::optional<std::int64_t> parse_whole_number(std::string_view text, std::int64_t low,
                                               std::int64_t high);

std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_mul(std::int64_t a, std::int64_t b);

}  // namespace toolkit
