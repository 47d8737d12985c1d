#include "annex_b.h"

namespace standin {
namespace {

// The position of the next start code (00 00 01) at or after `from`, or npos.
std::size_t find_start_code(std::string_view data, std::size_t from) {
    for (std::size_t i = from; i + 2 < data.size(); ++i) {
        if (static_cast<unsigned char>(data[i + 2]) > 1) {
            i += 2;  // neither of the next two positions can start a start code
            continue;
        }
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

void for_each_nal(std::string_view annex_b, const std::function<void(std::string_view)>& each) {
    std::size_t start = find_start_code(annex_b, 0);
    while (start != std::string_view::npos) {
        const std::size_t begin = start + 3;
        const std::size_t next = find_start_code(annex_b, begin);
        std::size_t end = next == std::string_view::npos ? annex_b.size() : next;
        // A four-byte start code's leading zero, and trailing zero bytes, belong to no NAL unit.
        while (end > begin && annex_b[end - 1] == 0) {
            --end;
        }
        if (end > begin) {
            each(annex_b.substr(begin, end - begin));
        }
        start = next;
    }
}

void take_parameter_sets(std::string_view annex_b, ParameterSets& sets) {
    for_each_nal(annex_b, [&](std::string_view nal) {
        if (nal_type(nal) == NAL_SPS) {
            sets.sps.assign(nal);
        } else if (nal_type(nal) == NAL_PPS) {
            sets.pps.assign(nal);
        }
    });
}

}  // namespace standin
