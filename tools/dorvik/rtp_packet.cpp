/*
 * Reads the header fields, then narrows the packet to its payload: CSRCs and the header extension
 * move start forward, padding moves end back. These lengths come from the packet itself, so they
 * are held against its size before the payload is cut out as a view into the input.
 */
#include "dorvik/rtp_packet.h"

namespace dorvik {

namespace {

constexpr std::size_t FIXED_HEADER_BYTES = 12;

std::uint32_t _byte(std::string_view data, std::size_t at) {
    return static_cast<unsigned char>(data[at]);
}

std::uint32_t _be16(std::string_view data, std::size_t at) {
    return _byte(data, at) << 8 | _byte(data, at + 1);
}

std::uint32_t _be32(std::string_view data, std::size_t at) {
    return _be16(data, at) << 16 | _be16(data, at + 2);
}

}  // namespace

std::optional<RtpPacket> parse_rtp_packet(std::string_view packet) {
    if (packet.size() < FIXED_HEADER_BYTES || (_byte(packet, 0) >> 6) != 2) {
        return std::nullopt;
    }
    RtpPacket parsed;
    parsed.marker = (_byte(packet, 1) & 0x80) != 0;
    parsed.sequence = static_cast<std::uint16_t>(_be16(packet, 2));
    parsed.timestamp = _be32(packet, 4);
    parsed.ssrc = _be32(packet, 8);
    // The low four bits count 4-byte CSRCs: a first byte of 0x92 has two, so start is 12 + 8 = 20.
    // An extension of 3 words then moves it to 20 + 4 + 12 = 36.
    std::size_t start = FIXED_HEADER_BYTES + 4 * (_byte(packet, 0) & 0x0f);
    std::size_t end = packet.size();
    if ((_byte(packet, 0) & 0x10) != 0) {  // header extension: 4 bytes, then its length in words
        if (end < start + 4) {
            return std::nullopt;
        }
        start += 4 + 4 * static_cast<std::size_t>(_be16(packet, start + 2));
    }
    if ((_byte(packet, 0) & 0x20) != 0) {  // padding: its length is the last byte
        // The padding count includes its own byte, so 0 is malformed.
        const std::size_t padding = _byte(packet, end - 1);
        if (padding == 0 || padding > end) {
            return std::nullopt;
        }
        end -= padding;
    }
    // Equality passes and gives an empty payload.
    if (start > end) {
        return std::nullopt;
    }
    parsed.payload = packet.substr(start, end - start);
    return parsed;
}

}  // namespace dorvik
