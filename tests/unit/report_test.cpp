/*
 * Checks what reaches the console and what reaches the log file when the program reports or logs
 * something. A reported message goes to both: the console gets it with a line end added, the log
 * gets it as a timestamped entry, and in both places control characters are shown as escapes. The
 * tests capture the standard streams and read the log file back from disk. The log is shared by
 * the whole process, so each fixture test opens it on a file of its own and closes it afterwards.
 */
#include "quarvel/core/report.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <regex>
#include <sstream>
#include <thread>

#include "quarvel/core/console.h"
#include "quarvel/core/log.h"
#include "support/test_support.h"

namespace quarvel {
namespace {

// What a capture of the console reads back: Windows reads the captured file in text mode, where
// a CR LF reads as a LF.
std::string as_captured(std::string text) {
#ifdef _WIN32
    // The search resumes where the CR was erased, so each LF loses one CR at most, and a CR
    // without a LF stays.
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
        text.erase(at, 1);
    }
#endif
    return text;
}

// Opens the log in a scratch directory for each test. TearDown runs before the members are
// destroyed, so the log is closed while dir_ still exists.
class ReportTest : public ::testing::Test {
protected:
    void SetUp() override { log::open(log_path_.string()); }
    void TearDown() override { log::close(); }

    // Reads the file anew on each call, so it must be called after the writes it is meant to see.
    // A line end at the end of the file adds no empty line.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(quarvel::testkit::read_file(log_path_));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    quarvel::testkit::ScratchDir dir_;
    // Must be declared after dir_, because members are initialized in declaration order and this
    // one uses the directory's path.
    std::filesystem::path log_path_ = dir_.path() / "test.log";
};

TEST_F(ReportTest, ConsoleGetsTheMessageLogGetsItWithoutOuterLineBreaks) {
    ::testing::internal::CaptureStdout();
    report("\nSUCCESS: All tests finished.");
    report("");
    report("  \t");
    report("\n    word\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\nSUCCESS: All tests finished.\n\n  \t\n\n    word\n\n");
    auto lines = log_lines();
    // Four reports give two entries: the empty message and the one of blanks show on the console
    // but are not logged. The indentation of "    word" survives, since only outer line breaks are
    // removed.
    ASSERT_EQ(lines.size(), 2u);
    std::regex entry(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[report\] (.*))");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, entry)) << lines[0];
    EXPECT_EQ(match[1], "SUCCESS: All tests finished.");
    ASSERT_TRUE(std::regex_match(lines[1], match, entry)) << lines[1];
    EXPECT_EQ(match[1], "    word");
}

TEST_F(ReportTest, ControlCharactersFromOutsideAreEscapedOnTheConsoleAndInTheLog) {
    struct Case {
        std::string message;
        std::string shown;
    };
    // The NUL case passes its length, because a plain literal would end at the NUL. Literals are
    // split after \x9b, as a hex escape would otherwise take the following digit as its own.
    const std::vector<Case> cases = {
        {"title \x1b]0;owned\x07 end", "title \\x1b]0;owned\\x07 end"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"real\rFAKE", "real\\rFAKE"},
        {"csi \xc2\x9b"
         "2J",
         "csi \\x9b2J"},
        {"csi \x9b"
         "2J",
         "csi \\x9b2J"},
        {std::string("nul \0 end", 9), "nul \\x00 end"},
        // The lines of a message of several lines stay as they are.
        {"    first\n    second\r\n\tthird", "    first\n    second\r\n\tthird"},
    };
    for (const auto& [message, shown] : cases) {
        SCOPED_TRACE(shown);
        ::testing::internal::CaptureStdout();
        report(message);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), as_captured(shown + "\n"));
        // The other writers of the console, such as the lines shown with DEBUG=1.
        ::testing::internal::CaptureStderr();
        console::err() << message;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), as_captured(shown));
    }
    // The log is read once after the loop, so it holds the entries of all cases. Searching for the
    // prefix, the text and the line end together makes sure that nothing follows the escaped text.
    const std::string log_text = quarvel::testkit::read_file(log_path_);
    for (const auto& [message, shown] : cases) {
        EXPECT_NE(log_text.find(" [report] " + shown + "\n"), std::string::npos) << shown;
    }
}

TEST_F(ReportTest, ALogEntryKeepsItsLinesAndEscapesTheRest) {
    // Box command output, logged under its heading, and an error trace.
    log::write(
        "Remote command finished\n    stdout:\n        \x1b]0;owned\x07"
        "a\r\n        b\rc\x1b[2K\x9b"
        "1m\n");
    log::write_with_trace("Exception yielding the above ERROR:", std::string("ServerError: \xc2\x9b"
                                                                             "31m\0\n",
                                                                             20));
    auto lines = log_lines();
    // The first entry takes five lines: its text ends with a line break and the log adds its own,
    // which gives the empty lines[4]. The trace also ends with a line break but gets no second
    // one, so the count is 5 + 2.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_TRUE(lines[0].ends_with(" Remote command finished")) << lines[0];
    EXPECT_EQ(lines[1], "    stdout:");
    EXPECT_EQ(lines[2], "        \\x1b]0;owned\\x07a\r");  // a CR LF line end stays
    EXPECT_EQ(lines[3], "        b\\rc\\x1b[2K\\x9b1m");
    EXPECT_EQ(lines[4], "");
    EXPECT_TRUE(lines[5].ends_with(" Exception yielding the above ERROR:")) << lines[5];
    EXPECT_EQ(lines[6], "ServerError: \\x9b31m\\x00");
}

TEST_F(ReportTest, EntriesOfTwoThreadsNeverInterleave) {
    auto writer = [](char c) {
        for (int i = 0; i < 2000; ++i) {
            log::write(std::string(300, c) + "\nsecond line " + c);
        }
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 8000u);
    // Both writers make 2000 entries of two lines, hence 8000 lines. The last character of a first
    // line tells its thread, and the line after it must come from the same thread.
    for (size_t i = 0; i < lines.size(); i += 2) {
        char c = lines[i].back();
        ASSERT_EQ(lines[i].substr(lines[i].size() - 300), std::string(300, c));
        ASSERT_EQ(lines[i + 1], std::string("second line ") + c);
    }
}

// The arguments are seconds and nanoseconds. The date and time take 19 characters, so substr(19)
// leaves the fraction. Rounding 999999999 ns would carry into the next second, so it is cut to
// .999, and 5000000 ns is padded to .005.
TEST(LogTimestamp, TruncatesMilliseconds) {
    EXPECT_EQ(log::format_timestamp(0, 999999999).substr(19), ".999");
    EXPECT_EQ(log::format_timestamp(0, 5000000).substr(19), ".005");
}

// Mode bits are POSIX's; a Windows file takes the ACL of its directory.
#ifndef _WIN32
TEST_F(ReportTest, LogFileIsReadableByItsOwnerOnly) {
    // It holds every command's output and every reply of the box and the server.
    struct stat info {};
    ASSERT_EQ(::stat(log_path_.c_str(), &info), 0);
    // st_mode also holds the file type, so the mask keeps only the permission bits. 0600 lets the
    // owner read and write and gives nothing to the group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}
#endif

}  // namespace
}  // namespace quarvel
