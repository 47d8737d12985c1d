// The SDP a DESCRIBE answers for one H.264 stream: one video track, payload type 96 at 90 kHz,
// packetization mode 1, the profile and level of the stream's SPS and its parameter sets.
#pragma once

#include "annex_b.h"

#include <string>
#include <string_view>

namespace standin {

// Requires complete parameter sets (an SPS of at least four bytes).
std::string session_description(const ParameterSets& sets);

}  // namespace standin
