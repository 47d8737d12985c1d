// The fixed RTP header (RFC 3550) of a media packet and where its payload lies.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dorvik {

struct RtpPacket {
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    bool marker = false;
    std::string_view payload;  // without CSRCs, header extension and padding
};

// nullopt for anything that is not a well-formed version 2 packet.
std::optional<RtpPacket> parse_rtp_packet(std::string_view packet);

}  // namespace dorvik
