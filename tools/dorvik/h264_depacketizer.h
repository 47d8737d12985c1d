// H.264 over RTP (RFC 6184, non-interleaved mode: single NAL unit packets, STAP-A, FU-A) taken
// apart into access units. Only the structure is checked and the sizes counted: the reader needs
// to know when a frame is complete, not its bytes, so nothing of the payload is kept and memory
// stays the same whatever the server sends.
//
// A unit ends with its marker-bit packet, or when a packet with another timestamp arrives
// before that. A unit with a broken or missing part (lost packets, a fragment without its
// start, a malformed aggregate) is dropped, not reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorvik {

constexpr std::size_t MAX_ACCESS_UNIT_BYTES = 16 * 1024 * 1024;

struct DepacketizerOutput {
    // The timestamps of the units this packet completed, in order (the previous unit's, when
    // the timestamp changed, then this one's on a marker).
    std::uint32_t completed[2] = {0, 0};
    int completed_count = 0;
    std::string error;  // why a unit was dropped; empty when none was
};

class H264Depacketizer {
public:
    DepacketizerOutput push(std::string_view payload, std::uint32_t timestamp, bool marker);
    // Packets went missing: the unit being assembled (or the next one) is incomplete.
    void note_loss() { _damaged = true; }

private:
    void _take_payload(std::string_view payload, std::string& error);
    void _take_nal(std::size_t bytes);
    void _finish(DepacketizerOutput& output);

    bool _in_unit = false;
    std::uint32_t _timestamp = 0;
    std::size_t _unit_bytes = 0;
    std::size_t _nal_units = 0;
    bool _in_fragment = false;  // an FU-A started and not ended
    bool _damaged = false;
};

}  // namespace dorvik
