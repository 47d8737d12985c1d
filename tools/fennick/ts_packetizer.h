// MPEG-TS for one stream kind: one program, one H.264 elementary stream. Each access unit
// becomes one PES in whole 188-byte packets, so a frame's bytes can be shared by every connection
// and dropped or skipped as a whole; key frames come after a PAT and a PMT, so a joiner or a
// connection resuming after a loss starts cleanly at a key frame. (libavformat's muxer keeps its
// own packet buffering and PSI schedule, which does not give per-frame, self-contained buffers;
// hence this small packetizer.)
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace fennick {

constexpr std::size_t TS_PACKET_BYTES = 188;
constexpr std::uint16_t PMT_PID = 0x1000;
constexpr std::uint16_t VIDEO_PID = 0x100;
constexpr std::int64_t TIMESTAMP_WRAP_90K = std::int64_t{1} << 33;

struct TsFrame {
    std::span<const std::uint8_t> annex_b;
    std::int64_t pts_90k = 0;  // any value; written modulo 2^33
    std::int64_t dts_90k = 0;
    bool key = false;
    bool discontinuity = false;  // timestamps jump (a file repetition without unlooping)
};

class TsPacketizer {
public:
    // Appends the frame's packets to `out`.
    void packetize(const TsFrame& frame, std::vector<std::uint8_t>& out);

private:
    void _psi(std::uint16_t pid, std::span<const std::uint8_t> section, std::uint8_t& counter,
              std::vector<std::uint8_t>& out);

    std::uint8_t _pat_counter = 0;
    std::uint8_t _pmt_counter = 0;
    std::uint8_t _video_counter = 0;
};

// CRC-32/MPEG-2 of a PSI section.
std::uint32_t mpeg_crc32(std::span<const std::uint8_t> bytes);

}  // namespace fennick
