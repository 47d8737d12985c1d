// Whole numbers from the command line and the wire: decimal digits only, within a range.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace toolkit {

std::optional<std::int64_t> parse_whole_number(std::string_view text, std::int64_t low,
                                               std::int64_t high);

}  // namespace toolkit
