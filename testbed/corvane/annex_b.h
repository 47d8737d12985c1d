// H.264 Annex B byte streams: the NAL units between start codes, and the parameter sets (SPS, PPS)
// a stream's key frames carry.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace standin {

enum NalType { NAL_IDR = 5, NAL_SEI = 6, NAL_SPS = 7, NAL_PPS = 8, NAL_AUD = 9 };

inline int nal_type(std::string_view nal) {
    return nal.empty() ? -1 : static_cast<unsigned char>(nal[0]) & 0x1F;
}

// Calls `each` with every NAL unit of `annex_b` (without its start code; empty ones skipped).
void for_each_nal(std::string_view annex_b, const std::function<void(std::string_view)>& each);

struct ParameterSets {
    std::string sps;  // NAL units without start codes; empty when not seen
    std::string pps;

    bool complete() const { return !sps.empty() && !pps.empty(); }
};

// Takes the SPS and PPS an access unit carries into `sets` (the last of each kind wins).
void take_parameter_sets(std::string_view annex_b, ParameterSets& sets);

}  // namespace standin
