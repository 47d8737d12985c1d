// H.264 Annex B byte streams: what a served access unit must carry in band, so that a joiner can
// start at any key frame and a reader can split the stream at access unit delimiters.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace fennick {

// The NAL unit types present in an Annex B access unit, as a bit set (bit n: type n).
std::uint32_t nal_types_of(std::span<const std::uint8_t> annex_b);

// Makes `unit` start with an access unit delimiter (inserts one if it starts with neither an AUD
// nor an SPS) and, for a key frame without SPS, puts `parameter_sets` (Annex B SPS and PPS) in
// front of its first slice.
void complete_access_unit(std::vector<std::uint8_t>& unit, bool key,
                          std::span<const std::uint8_t> parameter_sets);

constexpr int NAL_SLICE = 1;
constexpr int NAL_IDR = 5;
constexpr int NAL_SPS = 7;
constexpr int NAL_PPS = 8;
constexpr int NAL_AUD = 9;

}  // namespace fennick
