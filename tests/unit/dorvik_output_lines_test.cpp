// dorvik's lines as the benchmark reads them: each kind is recognised as that kind, with its
// values, by the benchmark's own line matcher.
#include "dorvik/output_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarvel/load/dorvik_line_patterns.h"
#include "support/test_support.h"

namespace dorvik {
namespace {

using quarvel::DorvikLineKind;
using quarvel::testkit::lines_of;

TEST(DorvikOutputLines, AreReadAsTheKindTheyAre) {
    const std::string url = "rtsps://10.0.0.2:7001/c1?quarvel_stream_id=archive007&pos=1&stream=0";
    OutputLines output;
    output.frame(url, 47721858833);
    output.summary({12.345, 3, 1, 123456789012});
    output.summary({0, 0, 0, 0});
    output.warning(url, "lost 2 RTP packet(s)\r\nsecond line");
    ASSERT_EQ(output.text().back(), '\n');
    const auto lines = lines_of(output.text());
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[0], url + " frame timestamp 47721858833 us");
    EXPECT_EQ(lines[1],
              "dorvik: Total bitrate 12.35 MBit/s, working sessions 3, failed 1, bytes read "
              "123456789012");

    quarvel::DorvikLinePatterns patterns;
    const auto frame = patterns.match(lines[0]);
    ASSERT_EQ(frame.kind, DorvikLineKind::frame);
    EXPECT_EQ(frame.stream_id(), "archive007");
    EXPECT_EQ(frame.timestamp, 47721858833);
    const auto failed = patterns.match(lines[1]);
    ASSERT_EQ(failed.kind, DorvikLineKind::summary);
    EXPECT_TRUE(failed.failed_above_zero);
    const auto healthy = patterns.match(lines[2]);
    ASSERT_EQ(healthy.kind, DorvikLineKind::summary);
    EXPECT_FALSE(healthy.failed_above_zero);
    const auto warning = patterns.match(lines[3]);
    ASSERT_EQ(warning.kind, DorvikLineKind::warning);
    EXPECT_EQ(warning.message(), url + ": lost 2 RTP packet(s)  second line");
}

}  // namespace
}  // namespace dorvik
