#pragma once
// The camera-count range of a capacity search, as given on the command line: "LOW:HIGH",
// either side optional ("8:", ":64", ""), the missing bounds taking their defaults later
// (1, and what the box's free RAM allows).

#include <optional>
#include <string_view>

namespace quarvel {

// The highest camera count a load test accepts.
inline constexpr long long MAX_CAMERA_COUNT = 999;

struct CapacityRange {
    std::optional<long long> low;
    std::optional<long long> high;
};

// Throws std::invalid_argument with a message for the user when the text is not a range of
// camera counts from 1 to MAX_CAMERA_COUNT with LOW not above HIGH.
CapacityRange parse_capacity_range(std::string_view text);

}  // namespace quarvel
