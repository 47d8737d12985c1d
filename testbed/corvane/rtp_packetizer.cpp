/*
 * Splits an access unit into its NAL units, cuts those into packets and appends each packet,
 * headers included, to one contiguous buffer whose packet offsets are kept. The stream's sequence
 * counter and current timestamp live in the packetizer, so units must be packetized in sending
 * order. A session then sends that buffer as it is, or a copy in which only the sequence numbers
 * are rewritten at the kept offsets.
 */
#include "rtp_packetizer.h"

#include <algorithm>
#include <vector>

namespace standin {
namespace {

// 4 bytes of interleaved header plus 2 into the RTP header: byte 6, where add_packet writes the
// sequence number.
constexpr std::size_t SEQ_OFFSET = RtpPacketizer::INTERLEAVED_HEADER + 2;

// Network byte order, high byte first: 0x1234 becomes 0x12, 0x34.
void put16(char* p, std::uint16_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v & 0xFF);
}

void put32(char* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v & 0xFFFF));
}

}  // namespace

// One µs is 0.09 ticks, hence times 9 over 100, with 50 added to round to the nearest. Tick 1 is
// 11.1 µs, stored as 11: (99 + 50) / 100 gives 1 again. For -11 the scaled value is -49, and -((49
// + 99) / 100) gives -1.
std::uint32_t rtp_timestamp_of(std::int64_t pts_us) {
    // Floor division, also for timestamps before zero.
    const std::int64_t scaled = pts_us * 9 + 50;
    const std::int64_t ticks = scaled >= 0 ? scaled / 100 : -((-scaled + 99) / 100);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticks));
}

SharedRtpFrame RtpPacketizer::packetize(const AccessUnit& unit) {
    std::vector<std::string_view> nals;
    bool has_sps = false;
    bool has_pps = false;
    for_each_nal(unit.data, [&](std::string_view nal) {
        const int type = nal_type(nal);
        if (type == NAL_AUD) {
            return;
        }
        has_sps = has_sps || type == NAL_SPS;
        has_pps = has_pps || type == NAL_PPS;
        nals.push_back(nal);
    });
    // Returns before the counter is touched, so a skipped unit leaves no gap in the sequence
    // numbers.
    if (nals.empty()) {
        return nullptr;
    }
    // Must run before the sets are inserted below: a key frame that brings only one of them still
    // updates it, and the other comes from an earlier frame.
    if (unit.key) {
        take_parameter_sets(unit.data, _sets);
    }
    auto frame = std::make_shared<RtpFrame>();
    frame->first_seq = _seq;
    frame->rtp_timestamp = _timestamp = rtp_timestamp_of(unit.pts_us);
    frame->pts_us = unit.pts_us;
    frame->key = unit.key;
    std::size_t payload = 0;
    for (const auto nal : nals) {
        payload += nal.size();
    }
    frame->bytes.reserve(payload + payload / 64 + 512);
    if (unit.key && !(has_sps && has_pps) && _sets.complete()) {
        add_nal(*frame, _sets.sps, false);
        add_nal(*frame, _sets.pps, false);
    }
    for (std::size_t i = 0; i < nals.size(); ++i) {
        add_nal(*frame, nals[i], i + 1 == nals.size());
    }
    return frame;
}

void RtpPacketizer::add_nal(RtpFrame& frame, std::string_view nal, bool last) {
    if (nal.size() <= MAX_PAYLOAD) {
        add_packet(frame, {}, nal, last);
        return;
    }
    // FU-A: the indicator keeps the NAL's F and NRI bits with type 28; the header its type.
    const auto first = static_cast<unsigned char>(nal[0]);
    // For a NAL starting with 0x65 the indicator is 0x7C, and the headers are 0x85 for the first
    // fragment, 0x05 in between and 0x45 for the last.
    const char indicator = static_cast<char>((first & 0xE0) | 28);
    // The NAL's first byte is not sent itself; the receiver rebuilds it from indicator and header.
    std::string_view rest = nal.substr(1);
    bool start = true;
    while (!rest.empty()) {
        // The two prefix bytes count towards MAX_PAYLOAD, leaving 1398. A NAL of 3000 bytes has
        // 2999 to send: 1398, 1398 and 203. Only NALs above 1400 bytes get here, so there are at
        // least two fragments and none is both start and end.
        const std::size_t size = std::min(rest.size(), MAX_PAYLOAD - 2);
        const bool end = size == rest.size();
        const char header =
            static_cast<char>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (first & 0x1F));
        const char prefix[2] = {indicator, header};
        add_packet(frame, std::string_view(prefix, 2), rest.substr(0, size), last && end);
        rest.remove_prefix(size);
        start = false;
    }
}

void RtpPacketizer::add_packet(RtpFrame& frame, std::string_view prefix, std::string_view payload,
                               bool marker) {
    // The length field leaves out the 4 interleaved bytes. It is at most 12 + 1400, well within 16
    // bits.
    const std::size_t rtp_size = RTP_HEADER + prefix.size() + payload.size();
    char header[INTERLEAVED_HEADER + RTP_HEADER];
    header[0] = '$';
    header[1] = 0;
    put16(header + 2, static_cast<std::uint16_t>(rtp_size));
    header[4] = static_cast<char>(0x80);  // version 2
    header[5] = static_cast<char>((marker ? 0x80 : 0) | PAYLOAD_TYPE);
    put16(header + 6, _seq++);
    put32(header + 8, _timestamp);
    put32(header + 12, _ssrc);
    // Taken before the append, so the offset points at the packet's '$', which SEQ_OFFSET counts
    // from.
    frame.packets.push_back(static_cast<std::uint32_t>(frame.bytes.size()));
    frame.bytes.append(header, sizeof header);
    frame.bytes.append(prefix);
    frame.bytes.append(payload);
}

const std::string& SessionNumbering::bytes_for(const RtpFrame& frame) {
    const std::uint16_t first = _next;
    // Advances by the frame's packets on both paths, modulo 65536. A session at 90 that gets a
    // frame of 3 packets numbered from 100 sends 90, 91, 92 and continues at 93.
    _next = static_cast<std::uint16_t>(_next + frame.packet_count());
    if (frame.first_seq == first) {
        return frame.bytes;
    }
    // Other sessions send the same frame, so the numbers are changed in a copy.
    _patched.assign(frame.bytes);
    std::uint16_t seq = first;
    for (const std::uint32_t offset : frame.packets) {
        put16(_patched.data() + offset + SEQ_OFFSET, seq++);
    }
    return _patched;
}

}  // namespace standin
