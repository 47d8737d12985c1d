// Turns access units into RTP packets (RFC 3550, H.264 payload per RFC 6184) framed for RTSP's
// interleaved transport ("$", channel 0, 16-bit length): single NAL unit packets up to
// MAX_PAYLOAD bytes, FU-A fragments for larger NAL units, the marker bit on the access unit's last
// packet, a 90 kHz timestamp from the frame's own timestamp, and the latest SPS and PPS in-band
// before every key frame that does not carry them. AUDs are left out.
//
// A frame is packetized once and shared by every session of its stream. The sequence numbers in
// the shared bytes are the stream's; a session whose own numbering has drifted from them (it lost
// frames) sends a renumbered copy instead (SessionNumbering).
#pragma once

#include "annex_b.h"
#include "ts_demuxer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace standin {

struct RtpFrame {
    std::string bytes;                   // interleaved RTP packets back to back
    std::vector<std::uint32_t> packets;  // the offset of each packet in `bytes`
    std::uint16_t first_seq = 0;
    std::uint32_t rtp_timestamp = 0;
    std::int64_t pts_us = 0;
    bool key = false;

    std::uint16_t packet_count() const { return static_cast<std::uint16_t>(packets.size()); }
};

using SharedRtpFrame = std::shared_ptr<const RtpFrame>;

// The 90 kHz timestamp of a timestamp in µs that came from 90 kHz ticks (rounded, so that the
// ticks come back exactly), mod 2^32.
std::uint32_t rtp_timestamp_of(std::int64_t pts_us);

class RtpPacketizer {
public:
    static constexpr std::size_t MAX_PAYLOAD = 1400;
    static constexpr std::uint8_t PAYLOAD_TYPE = 96;
    static constexpr std::size_t INTERLEAVED_HEADER = 4;
    static constexpr std::size_t RTP_HEADER = 12;

    RtpPacketizer(std::uint32_t ssrc, std::uint16_t first_seq) : _ssrc(ssrc), _seq(first_seq) {}

    // Null for an access unit without a NAL unit to send.
    SharedRtpFrame packetize(const AccessUnit& unit);

    std::uint16_t next_seq() const { return _seq; }
    const ParameterSets& parameter_sets() const { return _sets; }

private:
    void add_nal(RtpFrame& frame, std::string_view nal, bool last);
    void add_packet(RtpFrame& frame, std::string_view prefix, std::string_view payload,
                    bool marker);

    std::uint32_t _ssrc;
    std::uint16_t _seq;
    std::uint32_t _timestamp = 0;
    ParameterSets _sets;
};

// Numbers one session's packets continuously, whatever frames it loses on the way.
class SessionNumbering {
public:
    explicit SessionNumbering(std::uint16_t first_seq) : _next(first_seq) {}

    std::uint16_t next_seq() const { return _next; }
    void restart_at(std::uint16_t seq) { _next = seq; }

    // The bytes to send for the frame: the shared ones while they agree with the session's
    // numbering, else a renumbered copy (valid until the next call).
    const std::string& bytes_for(const RtpFrame& frame);

private:
    std::uint16_t _next;
    std::string _patched;  // its capacity is reused
};

}  // namespace standin
