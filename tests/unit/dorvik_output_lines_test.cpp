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
    // The failed count is the third value. The bitrate 12.345 is printed with two decimals, as
    // 12.35.
    output.summary({12.345, 3, 1, 123456789012});
    // An idle summary must still print its bitrate with a decimal point, or the matcher would not
    // recognise it.
    output.summary({0, 0, 0, 0});
    // The line break inside the reason has to be escaped; written as it is, it would split the
    // warning and make five lines out of four.
    output.warning(url, "lost 2 RTP packet(s)\r\nsecond line");
    ASSERT_EQ(output.text().back(), '\n');
    const auto lines = lines_of(output.text());
    // Fatal on a mismatch, because the lines are indexed from 0 to 3 below.
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[0], url + " frame timestamp 47721858833 us");
    // The "dorvik: " in front matters: the matcher takes no summary that begins at the very start
    // of a line.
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
    EXPECT_EQ(warning.message(), url + ": lost 2 RTP packet(s)\\r\\nsecond line");
}

TEST(DorvikOutputLines, AWarningShowsTheControlCharactersOfWhatTheServerSentEscaped) {
    struct Case {
        std::string reason;
        std::string shown;
    };
    // Control characters above 0x7f count in both forms: as the two bytes c2 9b and as a lone 9b,
    // each shown as \x9b. The literals are split before "2J" because the hex escape would swallow
    // the 2. The last row keeps a symbol whose middle byte is 9b, so escaping must go by whole
    // characters and not by bytes; U+00A0 lies just past the control range.
    const std::vector<Case> cases = {
        {"DESCRIBE failed: 404 \x1b]0;owned\x07", "DESCRIBE failed: 404 \\x1b]0;owned\\x07"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"a\rb\nc\td", "a\\rb\\nc\\td"},
        {"csi \xc2\x9b"
         "2J",
         "csi \\x9b2J"},
        {"csi \x9b"
         "2J",
         "csi \\x9b2J"},
        {std::string("nul \0 end", 9), "nul \\x00 end"},
        {"del \x7f, \xc2\x80\xc2\x9f", "del \\x7f, \\x80\\x9f"},
        // Text that controls nothing stays.
        {"Grüße \xe2\x9b\x94 \xc2\xa0", "Grüße \xe2\x9b\x94 \xc2\xa0"},
    };
    // The URL names the server's camera id.
    const std::string url = "rtsps://b:7001/c\x1b[8m?quarvel_stream_id=live000&stream=0";
    // The URL is escaped like the reason, here for the escape character in its path.
    const std::string url_shown = "rtsps://b:7001/c\\x1b[8m?quarvel_stream_id=live000&stream=0";
    quarvel::DorvikLinePatterns patterns;
    for (const auto& [reason, shown] : cases) {
        SCOPED_TRACE(shown);
        OutputLines output;
        output.warning(url, reason);
        EXPECT_EQ(output.text(), "dorvik: WARNING: " + url_shown + ": " + shown + "\n");
        // Copied into a string of its own, because the vector returned by lines_of is gone after
        // this statement.
        const std::string line = lines_of(output.text()).at(0);
        const auto warning = patterns.match(line);
        ASSERT_EQ(warning.kind, DorvikLineKind::warning);
        EXPECT_EQ(warning.message(), url_shown + ": " + shown);
    }
}

}  // namespace
}  // namespace dorvik
