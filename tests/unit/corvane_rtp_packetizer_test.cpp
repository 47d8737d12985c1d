// The stand-in's RTP packetizer (testbed/corvane/rtp_packetizer): single NAL unit packets and FU-A
// fragments that put the NAL units back together, the marker bit, 90 kHz timestamps from the
// frame's own timestamp, parameter sets in-band before key frames, and a session's continuous
// numbering across lost frames without touching the shared bytes.
#include "rtp_packetizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using standin::AccessUnit;
using standin::RtpFrame;
using standin::RtpPacketizer;

// Packetizes hand-made access units, takes the resulting bytes apart again and compares NAL units,
// sequence numbers, timestamps and markers. The helpers nal and unit build the input; parse splits
// the output into Packets while checking the framing, and depacketize rebuilds the NAL units from
// their payloads. The last test adds SessionNumbering, which renumbers shared frames for one
// session. A packetizer keeps its sequence number and parameter sets from call to call, so the
// order of packetize calls matters.
struct Packet {
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    bool marker = false;
    std::string payload;
};

// Reads up to four bytes, most significant first: 0x05 0x78 gives 5 * 256 + 120 = 1400. Without
// the cast a byte from 0x80 up could be negative and set all the higher bits.
std::uint32_t be(const std::string& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i) {
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// Parses interleaved packets back to back, checking their framing on the way.
std::vector<Packet> parse(const std::string& bytes) {
    std::vector<Packet> packets;
    std::size_t at = 0;
    while (at < bytes.size()) {
        EXPECT_EQ(bytes[at], '$');
        EXPECT_EQ(bytes[at + 1], 0);
        // Each packet starts with "$", a channel byte and a two-byte length that does not include
        // these four bytes.
        const std::size_t size = be(bytes, at + 2, 2);
        const std::string rtp = bytes.substr(at + 4, size);
        // 0x80 means version 2 without padding, extension or contributing sources. This fixes the
        // header at 12 bytes, which the substr(12) below depends on.
        EXPECT_EQ(static_cast<unsigned char>(rtp[0]), 0x80);
        EXPECT_EQ(static_cast<unsigned char>(rtp[1]) & 0x7F, 96);
        packets.push_back({static_cast<std::uint16_t>(be(rtp, 2, 2)), be(rtp, 4, 4), be(rtp, 8, 4),
                           (static_cast<unsigned char>(rtp[1]) & 0x80) != 0, rtp.substr(12)});
        at += 4 + size;
    }
    // A last length that reaches past the end would move the position beyond the input and fail
    // here.
    EXPECT_EQ(at, bytes.size());
    return packets;
}

// The NAL units the packets carry, FU-A fragments joined.
std::vector<std::string> depacketize(const std::vector<Packet>& packets) {
    std::vector<std::string> nals;
    for (const auto& packet : packets) {
        // The low five bits are the type, and 28 marks an FU-A fragment. Other payloads are taken
        // as a whole NAL unit.
        const auto type = static_cast<unsigned char>(packet.payload[0]) & 0x1F;
        if (type != 28) {
            nals.push_back(packet.payload);
            continue;
        }
        const auto header = static_cast<unsigned char>(packet.payload[1]);
        // The start bit opens a new NAL unit, whose header was split over two bytes: 0x7C and 0x85
        // give 0x60 | 0x05 = 0x65. Later fragments are appended to the last entry, so a start
        // fragment has to come first.
        if (header & 0x80) {
            nals.push_back(
                std::string(1, static_cast<char>((packet.payload[0] & 0xE0) | (header & 0x1F))));
        }
        nals.back() += packet.payload.substr(2);
    }
    return nals;
}

std::string nal(char header, std::size_t size) {
    std::string n(size, '\x11');
    n[0] = header;
    return n;
}

AccessUnit unit(std::int64_t pts_us, bool key, const std::vector<std::string>& nals) {
    AccessUnit u;
    u.pts_us = pts_us;
    u.key = key;
    for (const auto& n : nals) {
        // The start code begins with zeros, so its length is passed explicitly; as a plain literal
        // it would be an empty string.
        u.data += std::string("\0\0\0\1", 4) + n;
    }
    return u;
}

const std::string SPS = std::string("\x67\x64\x00\x1f\xac", 5);
const std::string PPS = std::string("\x68\xee\x3c\x80", 4);

TEST(CorvaneRtpPacketizer, SplitsLargeNalUnitsIntoFuAAndMarksTheAccessUnitsLastPacket) {
    // Starting at 65534, the six packets get 65534, 65535, 0, 1, 2 and 3, which leaves 4 as the
    // next number.
    RtpPacketizer packetizer(0x11223344, 65534);
    const std::string idr = nal('\x65', 3000);
    const std::string sei = nal('\x06', 1400);
    const auto frame =
        packetizer.packetize(unit(1'000'000, true, {nal('\x09', 2), SPS, PPS, sei, idr}));
    const auto packets = parse(frame->bytes);
    EXPECT_EQ(depacketize(packets), (std::vector<std::string>{SPS, PPS, sei, idr}))
        << "the AUD is left out; a NAL of 1400 bytes goes whole";
    ASSERT_EQ(packets.size(), 6u);  // SPS, PPS, SEI, 3 fragments of the IDR slice
    ASSERT_EQ(frame->packets.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].seq, static_cast<std::uint16_t>(65534 + i)) << "wraps at 2^16";
        EXPECT_EQ(packets[i].timestamp, 90'000u);
        EXPECT_EQ(packets[i].ssrc, 0x11223344u);
        EXPECT_EQ(packets[i].marker, i + 1 == packets.size());
        EXPECT_LE(packets[i].payload.size(), RtpPacketizer::MAX_PAYLOAD);
    }
    EXPECT_EQ(frame->first_seq, 65534);
    EXPECT_EQ(packetizer.next_seq(), 4);
    EXPECT_TRUE(frame->key);
}

TEST(CorvaneRtpPacketizer, TimestampsAreTheFramesOwnIn90KHzModulo2To32) {
    // Timestamps in µs come from 90 kHz ticks by truncation: the ticks come back exactly.
    const std::vector<std::pair<std::int64_t, std::uint32_t>> cases = {
        {0, 0},
        {33'333, 3'000},
        {66'666, 6'000},
        {11'111'111'111'100, static_cast<std::uint32_t>(999'999'999'999ULL % (1ULL << 32))},
        {(1LL << 32) * 100 / 9, 0},
    };
    for (const auto& [us, ticks] : cases) {
        // Plain truncation would be one tick short: 33,333 * 9 / 100 is 2999.97 and has to become
        // 3000. In the last case the result is just below 2^32, is rounded up to it and wraps to
        // 0.
        EXPECT_EQ(standin::rtp_timestamp_of(us), ticks) << us;
    }
    RtpPacketizer packetizer(1, 0);
    const auto frame = packetizer.packetize(unit(33'333, false, {nal('\x41', 10)}));
    EXPECT_EQ(parse(frame->bytes).at(0).timestamp, 3'000u);
}

TEST(CorvaneRtpPacketizer, SendsTheLatestParameterSetsBeforeKeyFramesThatLackThem) {
    RtpPacketizer packetizer(1, 0);
    // The result is not needed; the call lets the packetizer see the SPS and PPS that it must
    // repeat before the bare key frame.
    packetizer.packetize(unit(0, true, {SPS, PPS, nal('\x65', 50)}));
    const auto p_frame = packetizer.packetize(unit(33'333, false, {nal('\x41', 50)}));
    EXPECT_EQ(depacketize(parse(p_frame->bytes)).size(), 1u);
    const auto bare_key = packetizer.packetize(unit(66'666, true, {nal('\x65', 50)}));
    EXPECT_EQ(depacketize(parse(bare_key->bytes)),
              (std::vector<std::string>{SPS, PPS, nal('\x65', 50)}));
    // A unit with only an access unit delimiter leaves no packet, and the result is null, so
    // callers have to check it.
    EXPECT_EQ(packetizer.packetize(unit(0, false, {nal('\x09', 2)})), nullptr) << "nothing to send";
}

TEST(CorvaneRtpPacketizer, ASessionNumbersWhatItSendsContinuouslyAcrossLostFrames) {
    RtpPacketizer packetizer(1, 100);
    std::vector<standin::SharedRtpFrame> frames;
    for (int i = 0; i < 5; ++i) {
        // Each 2000-byte NAL unit takes two packets, so the frames start at 100, 102, 104, 106 and
        // 108.
        frames.push_back(packetizer.packetize(unit(i * 33'333, i == 0, {nal('\x65', 2000)})));
    }
    standin::SessionNumbering in_step(100);
    for (const auto& frame : frames) {
        // Comparing addresses proves that a session without losses gets the shared buffer and not
        // an equal copy.
        EXPECT_EQ(&in_step.bytes_for(*frame), &frame->bytes) << "the shared bytes themselves";
    }
    standin::SessionNumbering lossy(100);
    std::vector<std::uint16_t> seqs;
    // Without frame 2 the numbers 104 and 105 would be missing, so frame 3 has to be sent as 104
    // and 105 instead of 106 and 107.
    for (const std::size_t i : {0u, 1u, 3u, 4u}) {  // frame 2 is lost
        for (const auto& packet : parse(lossy.bytes_for(*frames[i]))) {
            seqs.push_back(packet.seq);
        }
    }
    ASSERT_EQ(seqs.size(), 8u);
    for (std::size_t i = 0; i < seqs.size(); ++i) {
        EXPECT_EQ(seqs[i], 100 + i);
    }
    EXPECT_EQ(parse(frames[3]->bytes).at(0).seq, 106) << "the shared bytes stay as they were";
}

}  // namespace
