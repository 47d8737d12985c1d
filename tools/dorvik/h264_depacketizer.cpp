/*
 * Follows access units through a stream of RTP payloads by counting NAL units and bytes. push
 * closes the previous unit if the timestamp changed, passes the payload to _take_payload, and
 * closes the current unit on a marker; _finish reports an undamaged unit and resets the state for
 * the next. A defect sets _damaged, so the rest of the unit is still consumed and then dropped as
 * a whole. Fragments are matched by arrival, so payloads must be pushed in sequence order.
 */
#include "dorvik/h264_depacketizer.h"

namespace dorvik {

namespace {

constexpr unsigned STAP_A = 24;
constexpr unsigned FU_A = 28;

unsigned _type(char header) {
    return static_cast<unsigned char>(header) & 0x1f;
}

bool _forbidden_bit(char header) {
    return (static_cast<unsigned char>(header) & 0x80) != 0;
}

}  // namespace

DepacketizerOutput H264Depacketizer::push(std::string_view payload, std::uint32_t timestamp,
                                          bool marker) {
    DepacketizerOutput output;
    // Has to come before _take_payload, or the new payload would be counted into the old unit.
    if (_in_unit && timestamp != _timestamp) {
        if (_in_fragment) {
            _damaged = true;
            output.error = "a fragmented NAL unit ended without its last fragment";
        }
        _finish(output);
    }
    if (!_in_unit) {
        _in_unit = true;
        _timestamp = timestamp;
    }
    _take_payload(payload, output.error);
    if (marker) {
        // A unit already damaged is left alone here, so an error _take_payload has just set is not
        // overwritten.
        if (_in_fragment && !_damaged) {
            _damaged = true;
            output.error = "a fragmented NAL unit ended without its last fragment";
        }
        _finish(output);
    }
    return output;
}

void H264Depacketizer::_take_payload(std::string_view payload, std::string& error) {
    if (payload.empty() || _forbidden_bit(payload[0])) {
        _damaged = true;
        error = payload.empty() ? "an empty RTP payload" : "a NAL unit header with the F bit set";
        return;
    }
    const unsigned type = _type(payload[0]);
    if (type >= 1 && type <= 23) {
        if (_in_fragment) {
            _damaged = true;
            error = "a NAL unit inside a fragmented one";
        }
        _in_fragment = false;
        _take_nal(payload.size());
    } else if (type == STAP_A) {
        std::string_view rest = payload.substr(1);
        while (!rest.empty()) {
            // With fewer than two bytes left, size becomes 0 and the first test below stops before
            // rest.size() - 2 can wrap around.
            const std::size_t size = rest.size() < 2 ? 0
                                                     : static_cast<unsigned char>(rest[0]) << 8 |
                                                           static_cast<unsigned char>(rest[1]);
            if (size == 0 || size > rest.size() - 2) {
                _damaged = true;
                error = "a malformed STAP-A packet";
                return;
            }
            _take_nal(size);
            rest.remove_prefix(2 + size);
        }
    } else if (type == FU_A) {
        if (payload.size() < 3) {
            _damaged = true;
            error = "a truncated FU-A packet";
            return;
        }
        const auto fu_header = static_cast<unsigned char>(payload[1]);
        const bool start = (fu_header & 0x80) != 0;
        const bool end = (fu_header & 0x40) != 0;
        // A start belongs outside a fragment and a continuation inside one, so equal values mean a
        // break either way.
        if (start == _in_fragment) {
            _damaged = true;
            error = start ? "an FU-A start inside a fragmented NAL unit"
                          : "an FU-A fragment without its start";
        }
        if (start) {
            _take_nal(1);  // the reconstructed NAL unit header
        }
        // The two leading FU-A bytes are left out, as the rebuilt header was counted at the start:
        // a first fragment of 1002 bytes adds 1 + 1000.
        _unit_bytes += payload.size() - 2;
        _in_fragment = !end;
    } else {
        _damaged = true;
        error = "an unsupported NAL unit type " + std::to_string(type);
    }
    // Tested on the running total after a payload is added, and only while undamaged, so an
    // oversized unit is reported once.
    if (_unit_bytes > MAX_ACCESS_UNIT_BYTES && !_damaged) {
        _damaged = true;
        error = "an access unit over " + std::to_string(MAX_ACCESS_UNIT_BYTES) + " bytes";
    }
}

void H264Depacketizer::_take_nal(std::size_t bytes) {
    ++_nal_units;
    _unit_bytes += bytes;
}

void H264Depacketizer::_finish(DepacketizerOutput& output) {
    if (!_damaged && _nal_units > 0) {
        // push calls this at most twice with the same output, which is what the two slots of
        // completed allow for.
        output.completed[output.completed_count++] = _timestamp;
    }
    _in_unit = false;
    _in_fragment = false;
    _damaged = false;
    _unit_bytes = 0;
    _nal_units = 0;
}

}  // namespace dorvik
