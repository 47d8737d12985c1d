// fennick's MPEG-TS: each frame in whole packets, key frames after PAT and PMT, the access unit
// and its timestamps intact in one PES, and what every access unit carries in band.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "fennick/annex_b.h"
#include "fennick/ts_packetizer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using fennick::TS_PACKET_BYTES;

// One transport packet taken apart, so that the tests can compare fields instead of bit positions.
struct Packet {
    std::uint16_t pid;
    bool unit_start;
    int counter;
    bool has_payload;
    Bytes adaptation;  // the adaptation field without its length byte
    Bytes payload;
};

// Reads the four header bytes by mask. With 0x41 0x00 in the second and third byte, a unit starts
// and the PID is 0x100. Expectations in here report a failure without stopping, so the loop takes
// whole packets only and never reads past the end.
std::vector<Packet> split(const Bytes& ts) {
    EXPECT_EQ(ts.size() % TS_PACKET_BYTES, 0u);
    std::vector<Packet> packets;
    for (std::size_t at = 0; at + TS_PACKET_BYTES <= ts.size(); at += TS_PACKET_BYTES) {
        const std::uint8_t* p = &ts[at];
        EXPECT_EQ(p[0], 0x47);
        Packet packet{static_cast<std::uint16_t>((p[1] & 0x1F) << 8 | p[2]),
                      (p[1] & 0x40) != 0,
                      p[3] & 0x0F,
                      (p[3] & 0x10) != 0,
                      {},
                      {}};
        std::size_t offset = 4;
        // The adaptation field comes before the payload and its length byte does not count itself:
        // a length of 7 puts the payload at 4 + 1 + 7 = 12.
        if (p[3] & 0x20) {
            packet.adaptation.assign(p + 5, p + 5 + p[4]);
            offset += 1 + p[4];
        }
        packet.payload.assign(p + offset, p + TS_PACKET_BYTES);
        packets.push_back(packet);
    }
    return packets;
}

// Joins the 33 bits that a PES header spreads over five bytes in groups of 3, 15 and 15, each
// followed by a marker bit that the shifts drop. For 126000 the last three bytes contribute 3 <<
// 15, 216 << 7 and 48.
std::int64_t timestamp_at(const std::uint8_t* p) {
    return (std::int64_t{p[0]} >> 1 & 7) << 30 | std::int64_t{p[1]} << 22 |
           (std::int64_t{p[2]} >> 1) << 15 | std::int64_t{p[3]} << 7 | p[4] >> 1;
}

// A delimiter and the start of an IDR slice, then filler. Neighbouring filler bytes differ by 7
// modulo 256, so no start code can arise in it. The fixed part is never cut: a size of 5 still
// gives 11 bytes.
Bytes access_unit(std::size_t size) {
    Bytes unit = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65};
    for (std::size_t i = unit.size(); i < size; ++i) {
        unit.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    }
    return unit;
}

TEST(FennickTsPacketizer, KeyFrameIsPatPmtAndOneWholePes) {
    fennick::TsPacketizer packetizer;
    // Sizes around packet boundaries: stuffing of 0, 1 and many bytes.
    for (const std::size_t size : {1000u, 170u, 171u, 172u, 5u, 20000u}) {
        SCOPED_TRACE(size);
        const Bytes unit = access_unit(size);
        Bytes ts;
        // The PTS lies beyond 33 bits on purpose, to see it wrap to 126000.
        packetizer.packetize({unit, (std::int64_t{1} << 33) + 126000, 123000, true, false}, ts);
        const auto packets = split(ts);
        ASSERT_GE(packets.size(), 3u);

        ASSERT_EQ(packets[0].pid, 0);
        ASSERT_EQ(packets[1].pid, fennick::PMT_PID);
        for (int i = 0; i < 2; ++i) {
            const Bytes& psi = packets[i].payload;
            // Byte 0 is the pointer field, so the section starts at 1. Its 12-bit length leaves
            // out the three bytes up to and including itself, hence the 3. The section ends in its
            // own CRC, and a CRC run over both gives 0.
            const std::size_t length = 3 + ((psi[2] & 0x0F) << 8 | psi[3]);
            EXPECT_EQ(fennick::mpeg_crc32(std::span(psi.data() + 1, length)), 0u);
        }
        // One pointer byte and twelve bytes of PMT header precede the stream type, provided the
        // program has no descriptors.
        EXPECT_EQ(packets[1].payload[13], 0x1B);  // H.264

        Bytes pes;
        for (std::size_t i = 2; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].pid, fennick::VIDEO_PID);
            EXPECT_EQ(packets[i].unit_start, i == 2);
            pes.insert(pes.end(), packets[i].payload.begin(), packets[i].payload.end());
        }
        const Bytes& first_field = packets[2].adaptation;
        // One byte of flags and six of PCR.
        ASSERT_GE(first_field.size(), 7u);
        EXPECT_EQ(first_field[0] & 0x50, 0x50);  // random access, PCR
        ASSERT_EQ(std::vector<std::uint8_t>(pes.begin(), pes.begin() + 4), (Bytes{0, 0, 1, 0xE0}));
        ASSERT_EQ(pes[7] & 0xC0, 0xC0);            // PTS and DTS
        EXPECT_EQ(timestamp_at(&pes[9]), 126000);  // modulo 2^33
        EXPECT_EQ(timestamp_at(&pes[14]), 123000);
        // Byte 8 holds the length of the optional header, 10 with both timestamps, so the unit
        // starts at 19. Equality up to the end also shows that stuffing went into the adaptation
        // field and not behind the data.
        EXPECT_EQ(Bytes(pes.begin() + 9 + pes[8], pes.end()), unit);
    }
}

TEST(FennickTsPacketizer, CountersRunOnPerPidAcrossFrames) {
    fennick::TsPacketizer packetizer;
    Bytes ts;
    for (int frame = 0; frame < 40; ++frame) {
        // Growing sizes vary the number of packets per frame, so the counter wraps at different
        // places within a frame.
        const Bytes unit = access_unit(300 + frame * 97);
        packetizer.packetize({unit, frame * 3000, frame * 3000, frame % 10 == 0, false}, ts);
    }
    std::map<std::uint16_t, int> last;
    for (const auto& packet : split(ts)) {
        // The first packet of a PID has no predecessor; after that 15 must be followed by 0.
        if (last.contains(packet.pid)) {
            EXPECT_EQ(packet.counter, (last[packet.pid] + 1) % 16) << "PID " << packet.pid;
        }
        last[packet.pid] = packet.counter;
    }
    // A frame whose PTS equals its DTS carries only the PTS.
    Bytes one;
    packetizer.packetize({access_unit(50), 9000, 9000, false, true}, one);
    const auto packets = split(one);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].adaptation[0] & 0x90, 0x90);  // discontinuity, PCR
    EXPECT_EQ(packets[0].payload[7] & 0xC0, 0x80);
}

TEST(FennickTsPacketizer, MpegCrcOfTheCheckString) {
    const std::string_view check = "123456789";
    // The published check value of CRC-32/MPEG-2, which has no final inversion; the CRC-32 of zlib
    // gives another value for the same text.
    EXPECT_EQ(fennick::mpeg_crc32(
                  std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
              0x0376E6E7u);
}

TEST(FennickAnnexB, AccessUnitsStartWithADelimiterAndKeyFramesCarryParameterSets) {
    const Bytes sps_pps = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3};
    Bytes key = {0, 0, 0, 1, 0x06, 9, 0, 0, 1, 0x65, 4, 5};  // SEI, IDR slice
    fennick::complete_access_unit(key, true, sps_pps);
    // The delimiter goes to the very front, but the parameter sets go between the SEI and the IDR
    // slice, whose three-byte start code is kept.
    EXPECT_EQ(key, (Bytes{0,    0, 0, 1, 0x09, 0xF0, 0, 0,    0, 1, 0x06, 9, 0,    0, 0, 1,
                          0x67, 1, 2, 0, 0,    0,    1, 0x68, 3, 0, 0,    1, 0x65, 4, 5}));

    // A key frame that brings its own parameter sets stays as it is, byte for byte, so they are
    // not doubled.
    Bytes with_headers = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 7};
    const Bytes unchanged = with_headers;
    fennick::complete_access_unit(with_headers, true, sps_pps);
    EXPECT_EQ(with_headers, unchanged);

    Bytes delta = {0, 0, 0, 1, 0x09, 0x30, 0, 0, 1, 0x41, 8};
    const Bytes delta_unchanged = delta;
    fennick::complete_access_unit(delta, false, sps_pps);
    EXPECT_EQ(delta, delta_unchanged);
    // One bit per NAL type, which is the low five bits of the header byte: 0x09 gives 9 and 0x41
    // gives 1.
    EXPECT_EQ(fennick::nal_types_of(delta), 1u << 9 | 1u << 1);
}

}  // namespace
