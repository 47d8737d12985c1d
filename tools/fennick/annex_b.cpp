/*
 * Walks the start codes of an H.264 byte stream and reports each NAL unit's type and offset to a
 * callback, which stops the walk by returning false. The type set, the first type and the place
 * for parameter sets all come from that one walk.
 */
#include "fennick/annex_b.h"

#include <array>

namespace fennick {

namespace {

// Calls `visit(type, start_code_offset)` for each NAL unit.
template <typename Visit>
void _for_each_nal(std::span<const std::uint8_t> data, Visit visit) {
    // Needs the header byte after the start code, so short or empty data has no NAL units. A zero
    // before 00 00 01 counts as part of the start code, so an insertion there does not split it.
    for (std::size_t i = 0; i + 3 < data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            const std::size_t start = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
            if (!visit(data[i + 3] & 0x1F, start)) {
                return;
            }
            i += 2;
        }
    }
}

int _first_nal_type(std::span<const std::uint8_t> data) {
    int first = -1;
    _for_each_nal(data, [&](int type, std::size_t) {
        first = type;
        return false;
    });
    return first;
}

}  // namespace

std::uint32_t nal_types_of(std::span<const std::uint8_t> annex_b) {
    std::uint32_t types = 0;
    _for_each_nal(annex_b, [&](int type, std::size_t) {
        types |= 1u << type;
        return true;
    });
    return types;
}

void complete_access_unit(std::vector<std::uint8_t>& unit, bool key,
                          std::span<const std::uint8_t> parameter_sets) {
    if (key && !(nal_types_of(unit) & (1u << NAL_SPS)) && !parameter_sets.empty()) {
        // Stays at the end if the unit has no slice.
        std::size_t slice = unit.size();
        _for_each_nal(unit, [&](int type, std::size_t start) {
            if (type == NAL_SLICE || type == NAL_IDR) {
                slice = start;
                return false;
            }
            return true;
        });
        unit.insert(unit.begin() + static_cast<std::ptrdiff_t>(slice), parameter_sets.begin(),
                    parameter_sets.end());
    }
    // Looked up after the insertion: parameter sets now in front of a leading slice make a
    // delimiter unnecessary if they begin with an SPS.
    const int first = _first_nal_type(unit);
    if (first != NAL_AUD && first != NAL_SPS) {
        // primary_pic_type 7 (any slice type), then the stop bit.
        static constexpr std::array<std::uint8_t, 6> AUD = {0, 0, 0, 1, 0x09, 0xF0};
        unit.insert(unit.begin(), AUD.begin(), AUD.end());
    }
}

}  // namespace fennick
