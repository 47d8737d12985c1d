/*
 * Feeds H.264 RTP payloads to an H264Depacketizer and checks which access units come out, by
 * timestamp, and which errors are reported; the rebuilt picture data is not compared. Helpers
 * build the fragment and aggregation packets, and push_all() sends a run of them in order and
 * gathers the results of each push. The depacketizer carries a half-built unit from one push to
 * the next, so the order of packets matters and each test, or each broken case, starts with a new
 * one.
 */
#include "dorvik/h264_depacketizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvik {
namespace {

// The low five bits of the first byte are the NAL type: 0x65 gives 5, and the 0x67 and 0x68 below
// give 7 and 8. The lengths are explicit because a plain literal would end at its first NUL,
// leaving only two bytes of the SPS.
const std::string IDR_SLICE = std::string("\x65\x88\x84\x00", 4);
const std::string SPS = std::string("\x67\x42\x00\x1f", 4);
const std::string PPS = std::string("\x68\xce\x3c\x80", 4);

// In the FU header 0x80 marks the start, 0x40 the end, and the low five bits hold the NAL type. So
// 0x85 starts a type 5 NAL, 0x05 continues it and 0x45 ends it.
std::string fu_a(char fu_header, const std::string& data) {
    return std::string("\x7c", 1) + fu_header + data;  // FU indicator (NRI 3, type 28)
}

std::string stap_a(const std::vector<std::string>& nals) {
    std::string packet("\x78", 1);  // STAP-A
    for (const auto& nal : nals) {
        // Each NAL is preceded by its size in two bytes, high byte first. Three NALs of four bytes
        // make a packet of 1 + 3 x 6 = 19 bytes.
        packet += static_cast<char>(nal.size() >> 8);
        packet += static_cast<char>(nal.size() & 0xff);
        packet += nal;
    }
    return packet;
}

// The timestamps of the units completed by a run of packets, and the errors on the way.
struct Outcome {
    std::vector<std::uint32_t> units;
    std::vector<std::string> errors;
};

// There is no sequence number: a gap is reported separately, through note_loss().
struct Packet {
    std::string payload;
    std::uint32_t timestamp;
    bool marker;
};

Outcome push_all(H264Depacketizer& depacketizer, const std::vector<Packet>& packets) {
    Outcome run;
    for (const auto& packet : packets) {
        const auto output = depacketizer.push(packet.payload, packet.timestamp, packet.marker);
        // A push can have several results, so all of them are collected: a packet with a new
        // timestamp can end the previous unit and, with its marker, complete its own.
        for (int i = 0; i < output.completed_count; ++i) {
            run.units.push_back(output.completed[i]);
        }
        if (!output.error.empty()) {
            run.errors.push_back(output.error);
        }
    }
    return run;
}

TEST(DorvikH264Depacketizer, CompletesUnitsOfEveryPacketKindOnTheMarker) {
    H264Depacketizer depacketizer;
    const Outcome run =
        push_all(depacketizer, {
                                   {SPS, 3000, false},  // parameter sets in band before the frame
                                   {PPS, 3000, false},
                                   {fu_a('\x85', "aaaa"), 3000, false},  // start, type 5
                                   {fu_a('\x05', "bbbb"), 3000, false},
                                   {fu_a('\x45', "cccc"), 3000, true},  // end, with the marker
                                   {stap_a({SPS, PPS, IDR_SLICE}), 6000, true},
                                   {IDR_SLICE, 9000, true},
                               });
    // Seven packets make three units, since the parameter sets and the three fragments share
    // timestamp 3000.
    EXPECT_EQ(run.units, (std::vector<std::uint32_t>{3000, 6000, 9000}));
    EXPECT_TRUE(run.errors.empty()) << run.errors.front();
}

TEST(DorvikH264Depacketizer, ATimestampChangeEndsAUnitWhoseMarkerWasNotSeen) {
    H264Depacketizer depacketizer;
    // The second packet's new timestamp completes 3000. The third has the same timestamp as the
    // second, so it joins that unit, and its marker completes 6000.
    const Outcome run =
        push_all(depacketizer,
                 {{IDR_SLICE, 3000, false}, {IDR_SLICE, 6000, false}, {IDR_SLICE, 6000, true}});
    EXPECT_EQ(run.units, (std::vector<std::uint32_t>{3000, 6000}));
}

// Each broken unit is dropped with a reason; the unit after it comes through.
TEST(DorvikH264Depacketizer, DropsBrokenUnitsAndGoesOn) {
    const std::vector<std::vector<Packet>> broken = {
        {{"", 3000, true}},
        {{std::string("\xe5\x00", 2), 3000, true}},          // F bit set
        {{std::string("\x60\x00", 2), 3000, true}},          // type 0
        {{std::string("\x7e\x00", 2), 3000, true}},          // type 30
        {{std::string("\x79\x00\x01\x65", 4), 3000, true}},  // STAP-B
        {{std::string("\x78\x00\x09\x65", 4), 3000, true}},  // STAP-A size past the end
        {{std::string("\x78\x00", 2), 3000, true}},          // STAP-A cut in its size
        {{std::string("\x7c", 1), 3000, true}},              // FU-A without its header
        {{fu_a('\x05', "bb"), 3000, false}, {fu_a('\x45', "cc"), 3000, true}},  // no start
        {{fu_a('\x85', "aa"), 3000, false}, {fu_a('\x05', "bb"), 3000, true}},  // no end
        {{fu_a('\x85', "aa"), 3000, false}, {IDR_SLICE, 3000, true}},           // NAL in a fragment
        {{fu_a('\x85', "aa"), 3000, false}, {fu_a('\x85', "aa"), 3000, true}},  // two starts
        {{fu_a('\x85', "aa"), 3000, false}, {IDR_SLICE, 6000, true}},  // cut by a new frame
    };
    for (std::size_t i = 0; i < broken.size(); ++i) {
        H264Depacketizer depacketizer;
        std::vector<Packet> packets = broken[i];
        // An intact unit behind each broken one; it must arrive even though the depacketizer has
        // just dropped something.
        packets.push_back({IDR_SLICE, 90000, true});
        const Outcome run = push_all(depacketizer, packets);
        // Only the last case ends on timestamp 6000. There the open fragment at 3000 is lost, but
        // the packet that cut it off is a whole unit itself and is expected too.
        const auto expected = broken[i].back().timestamp == 6000
                                  ? std::vector<std::uint32_t>{6000, 90000}
                                  : std::vector<std::uint32_t>{90000};
        EXPECT_EQ(run.units, expected) << "case " << i;
        EXPECT_FALSE(run.errors.empty()) << "case " << i;
    }
}

TEST(DorvikH264Depacketizer, ALossDropsTheUnitItFallsIn) {
    H264Depacketizer depacketizer;
    push_all(depacketizer, {{IDR_SLICE, 3000, false}});
    depacketizer.note_loss();
    // The packet at 3000 is whole and has the marker, but part of its unit may be missing, so
    // nothing is completed until the timestamp changes.
    const Outcome rest = push_all(depacketizer, {{IDR_SLICE, 3000, true}, {IDR_SLICE, 6000, true}});
    EXPECT_EQ(rest.units, (std::vector<std::uint32_t>{6000}));
}

TEST(DorvikH264Depacketizer, AnOversizedUnitIsDropped) {
    H264Depacketizer depacketizer;
    const std::string middle = fu_a('\x05', std::string(60000, 'x'));
    DepacketizerOutput output = depacketizer.push(fu_a('\x85', "a"), 3000, false);
    std::string error;
    // Keeps sending middle fragments of one unit until the bytes sent exceed
    // MAX_ACCESS_UNIT_BYTES.
    for (std::size_t bytes = 0; bytes <= MAX_ACCESS_UNIT_BYTES; bytes += middle.size()) {
        output = depacketizer.push(middle, 3000, false);
        // Collected over all pushes, because output is overwritten each time and the error may
        // come before the last one.
        error += output.error;
    }
    output = depacketizer.push(fu_a('\x45', "z"), 3000, true);
    // The end fragment with its marker must not bring the dropped unit back.
    EXPECT_EQ(output.completed_count, 0);
    EXPECT_NE(error.find("access unit over"), std::string::npos) << error;
}

}  // namespace
}  // namespace dorvik
