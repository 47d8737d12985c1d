/*
 * Wraps a video access unit in whole MPEG transport stream packets, appended to the caller's
 * buffer. A key frame is preceded by the PAT and PMT, which are built once and reused; then the
 * PES header and the Annex B bytes are cut up as one run of bytes, and adaptation fields pad
 * whatever does not fill a packet. The continuity counters persist between calls, so one
 * packetizer must serve one stream, with its frames in sending order.
 */
#include "fennick/ts_packetizer.h"

#include <algorithm>
#include <array>

namespace fennick {

namespace {

constexpr std::size_t TS_PAYLOAD_BYTES = 184;
constexpr std::int64_t PCR_LEAD_90K = 9000;  // the clock runs 100 ms ahead of decoding

std::array<std::uint8_t, 16> _with_crc(std::array<std::uint8_t, 16> section, std::size_t size) {
    // The checksum covers all but the last four bytes, which are placeholders that it then
    // replaces, high byte first.
    const std::uint32_t crc = mpeg_crc32(std::span(section.data(), size - 4));
    section[size - 4] = static_cast<std::uint8_t>(crc >> 24);
    section[size - 3] = static_cast<std::uint8_t>(crc >> 16);
    section[size - 2] = static_cast<std::uint8_t>(crc >> 8);
    section[size - 1] = static_cast<std::uint8_t>(crc);
    return section;
}

constexpr std::size_t PAT_BYTES = 16;
constexpr std::size_t PMT_BYTES = 21;

// The 13 in the third byte is the section length: the 16 bytes less the 3 up to and including it.
// It must change with the table's size, as must the 18 of the 21-byte PMT.
const std::array<std::uint8_t, PAT_BYTES>& _pat() {
    static const auto pat =
        _with_crc({0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01,
                   static_cast<std::uint8_t>(0xE0 | PMT_PID >> 8), PMT_PID & 0xFF, 0, 0, 0, 0},
                  PAT_BYTES);
    return pat;
}

const std::array<std::uint8_t, PMT_BYTES>& _pmt() {
    static const auto pmt = [] {
        std::array<std::uint8_t, PMT_BYTES> section = {
            0x02,
            0xB0,
            18,
            0x00,
            0x01,
            0xC1,
            0x00,
            0x00,
            static_cast<std::uint8_t>(0xE0 | VIDEO_PID >> 8),
            VIDEO_PID & 0xFF,  // PCR PID
            0xF0,
            0x00,  // no descriptors
            0x1B,
            static_cast<std::uint8_t>(0xE0 | VIDEO_PID >> 8),
            VIDEO_PID & 0xFF,
            0xF0,
            0x00};
        const std::uint32_t crc = mpeg_crc32(std::span(section.data(), PMT_BYTES - 4));
        for (int i = 0; i < 4; ++i) {
            section[PMT_BYTES - 4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        }
        return section;
    }();
    return pmt;
}

std::int64_t _wrapped(std::int64_t ticks) {
    // The remainder of a negative number is negative in C++, hence the addition: -9000 gives
    // TIMESTAMP_WRAP_90K - 9000.
    return ((ticks % TIMESTAMP_WRAP_90K) + TIMESTAMP_WRAP_90K) % TIMESTAMP_WRAP_90K;
}

// Spreads 33 bits over five bytes in groups of 3, 15 and 15, each followed by a marker bit of 1.
// With prefix 2, 90000 ticks become 21 00 05 BF 21 in hexadecimal.
void _put_timestamp(std::uint8_t* at, int prefix, std::int64_t ticks) {
    const auto t = static_cast<std::uint64_t>(_wrapped(ticks));
    at[0] = static_cast<std::uint8_t>(prefix << 4 | ((t >> 29) & 0x0E) | 1);
    at[1] = static_cast<std::uint8_t>(t >> 22);
    at[2] = static_cast<std::uint8_t>(((t >> 14) & 0xFE) | 1);
    at[3] = static_cast<std::uint8_t>(t >> 7);
    at[4] = static_cast<std::uint8_t>(((t << 1) & 0xFE) | 1);
}

// The PES header of a video access unit (unbounded length, as usual for video).
std::size_t _pes_header(const TsFrame& frame, std::array<std::uint8_t, 19>& header) {
    // A DTS is written only when it differs from the PTS. Each timestamp takes 5 bytes after the 9
    // fixed ones, so the header is 14 or 19 bytes long.
    const bool with_dts = frame.dts_90k != frame.pts_90k;
    header = {0,
              0,
              1,
              0xE0,
              0,
              0,
              0x84,
              static_cast<std::uint8_t>(with_dts ? 0xC0 : 0x80),
              static_cast<std::uint8_t>(with_dts ? 10 : 5)};
    _put_timestamp(&header[9], with_dts ? 3 : 2, frame.pts_90k);
    if (with_dts) {
        _put_timestamp(&header[14], 1, frame.dts_90k);
        return 19;
    }
    return 14;
}

}  // namespace

// Works from the top bit down with no final inversion, so running it over a section together with
// its stored CRC gives 0.
std::uint32_t mpeg_crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const std::uint8_t byte : bytes) {
        crc ^= static_cast<std::uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
        }
    }
    return crc;
}

void TsPacketizer::_psi(std::uint16_t pid, std::span<const std::uint8_t> section,
                        std::uint8_t& counter, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    // Filling with 0xFF up front supplies the stuffing after the section, which must fit in the
    // single packet behind the 4-byte header and the pointer field.
    out.resize(start + TS_PACKET_BYTES, 0xFF);
    std::uint8_t* packet = &out[start];
    packet[0] = 0x47;
    packet[1] = static_cast<std::uint8_t>(0x40 | pid >> 8);
    packet[2] = static_cast<std::uint8_t>(pid);
    packet[3] = static_cast<std::uint8_t>(0x10 | counter);
    counter = (counter + 1) & 0x0F;
    packet[4] = 0;  // pointer field
    std::copy(section.begin(), section.end(), packet + 5);
}

void TsPacketizer::packetize(const TsFrame& frame, std::vector<std::uint8_t>& out) {
    // Repeating the tables here lets a receiver that joins late start at any key frame.
    if (frame.key) {
        _psi(0, _pat(), _pat_counter, out);
        _psi(PMT_PID, _pmt(), _pmt_counter, out);
    }
    std::array<std::uint8_t, 19> pes{};
    const std::size_t pes_bytes = _pes_header(frame, pes);
    const std::size_t total = pes_bytes + frame.annex_b.size();
    // The first packet has 8 bytes less room, so the count can be two above the quotient: 183
    // bytes need two packets although 183 / 184 is 0.
    out.reserve(out.size() + (total / TS_PAYLOAD_BYTES + 2) * TS_PACKET_BYTES);

    std::size_t position = 0;  // in the PES header followed by the access unit
    bool first = true;
    while (position < total) {
        const std::size_t start = out.size();
        out.resize(start + TS_PACKET_BYTES);
        std::uint8_t* packet = &out[start];
        // The first packet carries the PCR (and the random access / discontinuity flags).
        const std::size_t pcr_field = first ? 8 : 0;
        const std::size_t remaining = total - position;
        const std::size_t room = TS_PAYLOAD_BYTES - pcr_field;
        const std::size_t payload = std::min(remaining, room);
        // Padding goes before the payload, so the payload ends with the packet. For 314 bytes in
        // total the first packet takes 176; the second takes the other 138 behind a field of 46.
        const std::size_t field = pcr_field + (room - payload);  // whole adaptation field

        packet[0] = 0x47;
        packet[1] = static_cast<std::uint8_t>((first ? 0x40 : 0x00) | VIDEO_PID >> 8);
        packet[2] = VIDEO_PID & 0xFF;
        packet[3] = static_cast<std::uint8_t>((field > 0 ? 0x30 : 0x10) | _video_counter);
        // Each packet here carries payload, so each one advances the 4-bit counter.
        _video_counter = (_video_counter + 1) & 0x0F;
        std::uint8_t* at = packet + 4;
        if (field > 0) {
            at[0] = static_cast<std::uint8_t>(field - 1);  // adaptation_field_length
            // A field of one byte is just its length, 0. It has no flags byte, and the fill below
            // would start beyond its end.
            if (field > 1) {
                std::uint8_t flags = 0;
                if (first) {
                    flags = 0x10 | (frame.key ? 0x40 : 0) | (frame.discontinuity ? 0x80 : 0);
                }
                at[1] = flags;
                std::uint8_t* fill = at + 2;
                if (first) {
                    // The wrap matters at the start of a stream, where a DTS under 9000 would give
                    // a negative clock.
                    const auto base =
                        static_cast<std::uint64_t>(_wrapped(frame.dts_90k - PCR_LEAD_90K));
                    fill[0] = static_cast<std::uint8_t>(base >> 25);
                    fill[1] = static_cast<std::uint8_t>(base >> 17);
                    fill[2] = static_cast<std::uint8_t>(base >> 9);
                    fill[3] = static_cast<std::uint8_t>(base >> 1);
                    // The lowest bit of the 33-bit base shares this byte with six reserved ones;
                    // the 9-bit extension that follows is left at zero.
                    fill[4] = static_cast<std::uint8_t>((base & 1) << 7 | 0x7E);
                    fill[5] = 0;
                    fill += 6;
                }
                std::fill(fill, at + field, 0xFF);
            }
            at += field;
        }
        std::size_t copied = 0;
        // Takes at most two rounds: the first packet has room for 176 bytes, so the PES header
        // fits in it whole and the access unit fills the rest. Later packets copy from the access
        // unit alone.
        while (copied < payload) {
            const std::size_t p = position + copied;
            if (p < pes_bytes) {
                const std::size_t n = std::min(pes_bytes - p, payload - copied);
                std::copy_n(pes.data() + p, n, at + copied);
                copied += n;
            } else {
                const std::size_t n = payload - copied;
                std::copy_n(frame.annex_b.data() + (p - pes_bytes), n, at + copied);
                copied += n;
            }
        }
        position += payload;
        first = false;
    }
}

}  // namespace fennick
