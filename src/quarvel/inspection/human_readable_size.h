#pragma once
// Sizes as the box prints them, in bytes.

#include <string_view>

namespace quarvel {

// "1016232 kB" (also MB, GB): a whole number, one blank, a unit. Anything else throws
// ValueError.
long long meminfo_size_to_bytes(std::string_view text);

// A df size: plain digits are bytes; "1.5 G" style values are scaled by k, M or G (any other
// or no unit counts as bytes), the fraction of the product dropped. Throws ValueError for
// anything else.
long long df_size_to_bytes(std::string_view text);

}  // namespace quarvel
