// RTP headers and the frame timestamps made from them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dorvik/rtp_packet.h"
#include "dorvik/timestamp_unwrapper.h"

namespace dorvik {
namespace {

TEST(DorvikRtpPacket, FindsThePayloadPastCsrcsExtensionAndPadding) {
    // V=2, P, X, CC=1; M, PT 96; seq 0x1234; ts 0x89abcdef; SSRC; 1 CSRC; extension of 1 word;
    // payload "AB"; 2 bytes of padding.
    const std::string packet = std::string("\xb1\xe0\x12\x34\x89\xab\xcd\xef\x01\x02\x03\x04", 12) +
                               std::string("\x00\x00\x00\x05", 4) +
                               std::string("\xbe\xde\x00\x01\x11\x22\x33\x44", 8) + "AB" +
                               std::string("\x00\x02", 2);
    const auto parsed = parse_rtp_packet(packet);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->marker);
    EXPECT_EQ(parsed->sequence, 0x1234);
    EXPECT_EQ(parsed->timestamp, 0x89abcdefU);
    EXPECT_EQ(parsed->ssrc, 0x01020304U);
    EXPECT_EQ(parsed->payload, "AB");
}

TEST(DorvikRtpPacket, RefusesWhatIsNotAPacket) {
    const std::string header("\x80\x60\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01", 12);
    for (const std::string& packet : {
             std::string("\x80\x60\x00", 3),                          // short
             "\x40" + header.substr(1),                               // version 1
             "\x8f" + header.substr(1),                               // 15 CSRCs, none there
             "\x90" + header.substr(1) + std::string("\xbe\xde", 2),  // extension cut
             "\x90" + header.substr(1) + std::string("\xbe\xde\x00\x09", 4),  // past the end
             "\xa0" + header.substr(1) + std::string("\x00", 1),              // padding of 0
             "\xa0" + header.substr(1) + std::string("\x20", 1),  // padding past the start
         }) {
        EXPECT_FALSE(parse_rtp_packet(packet)) << testing::PrintToString(packet);
    }
}

TEST(DorvikTimestamps, StepsStayExactAcrossTheWrap) {
    TimestampUnwrapper unwrapper;
    std::uint32_t rtp = 0xffffffffU - 4 * 3000;  // 30 fps, wrapping after the fifth frame
    const std::int64_t first = unwrapper.unwrap(rtp);
    EXPECT_EQ(first, 0xffffffffLL - 4 * 3000) << "the first frame's value is kept";
    std::vector<std::int64_t> steps;
    std::int64_t last_us = ticks_to_us(first);
    for (int frame = 1; frame <= 9; ++frame) {
        rtp += 3000;
        const std::int64_t us = ticks_to_us(unwrapper.unwrap(rtp));
        steps.push_back(us - last_us);
        last_us = us;
    }
    for (const auto step : steps) {
        EXPECT_TRUE(step == 33333 || step == 33334) << step;
    }
    EXPECT_EQ(last_us, ticks_to_us(0xffffffffLL - 4 * 3000 + 9 * 3000));
    // A step back stays a step back, also across the wrap.
    EXPECT_EQ(unwrapper.unwrap(rtp - 6000), 0xffffffffLL + 3 * 3000);
}

TEST(DorvikTimestamps, TicksBecomeMicrosecondsRoundedDown) {
    EXPECT_EQ(ticks_to_us(0), 0);
    EXPECT_EQ(ticks_to_us(3000), 33333);
    EXPECT_EQ(ticks_to_us(6000), 66666);
    EXPECT_EQ(ticks_to_us(90000), 1000000);
    EXPECT_EQ(ticks_to_us(0xffffffffLL), 47721858833LL);
}

// A server's forward jumps can take the unwrapped count far past what a clock would reach:
// exact as long as the microseconds fit, the range's end beyond.
TEST(DorvikTimestamps, CountsNearTheEndsOfTheRange) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(ticks_to_us(MAX / 50), 2049638230412172400LL);
    EXPECT_EQ(ticks_to_us(-(MAX / 50)), -2049638230412172400LL);
    EXPECT_EQ(ticks_to_us(MAX / 10), MAX);
    EXPECT_EQ(ticks_to_us(MAX), MAX);
    EXPECT_EQ(ticks_to_us(MIN), MIN);
}

}  // namespace
}  // namespace dorvik
