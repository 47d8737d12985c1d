// Reading a child's output line by line: whether a line is plain ASCII, known from the reads.
#include "quarvel/load/bounded_line_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "support/lib/fake_clock.h"
#include "support/test_pipe.h"

namespace quarvel {
namespace {

// Each step writes its text into the pipe, then reads one line. Writes and reads alternate, so
// that lines span reads, a pending line moves to the buffer's start, and a line longer than the
// limit (16 bytes) is cut.
TEST(BoundedLineReader, TellsWhichLinesArePlainAscii) {
    struct Step {
        std::string write;
        std::string line;
        bool ascii;
    };
    const std::vector<Step> steps{
        {"plain\nnon-ASCII \xc3\xa9\nplain again\n", "plain", true},
        {"", "non-ASCII \xc3\xa9", false},
        {"", "plain again", true},
        // A pending line with a non-ASCII byte moves to the start before the next read.
        {"0123456789abcdefg\nxy\xc3\xa9", "0123456789abcdef", false},
        {"z\nafter\n", "xy\xc3\xa9z", false},
        {"", "after", true},
        // A cut line is never taken for plain ASCII; the lines after it are looked at anew.
        {"a line far longer than the limit\nok\n\xff\n", "a line far longer", false},
        {"", "ok", true},
        {"", "\xff", false},
    };
    testkit::TestPipe pipe = testkit::make_test_pipe();
    BoundedLineReader reader(pipe.read_end.get(), 16);
    for (const auto& [write, line, ascii] : steps) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(testkit::write_all(pipe.write_end, write));
        BoundedLineReader::Result read = reader.next(deadline_after(5));
        ASSERT_EQ(read.status, BoundedLineReader::Status::line);
        EXPECT_EQ(read.line, line.substr(0, 16));
        EXPECT_EQ(read.ascii, ascii);
    }
    pipe.write_end.reset();
    EXPECT_EQ(reader.next(deadline_after(5)).status, BoundedLineReader::Status::ended);
}

// A trickle of lines, one per millisecond, is read once per gather interval, not once per line;
// a line after a quiet spell is read at once, and the deadline still ends a wait in time.
TEST(BoundedLineReader, GathersATrickleOfLinesOncePerInterval) {
    using namespace std::chrono_literals;
    FakeClock clock;
    testkit::TestPipe pipe = testkit::make_test_pipe();
    BoundedLineReader reader(pipe.read_end.get(), 64, {}, 50ms);
    auto write_line = [&] { ASSERT_TRUE(testkit::write_all(pipe.write_end, "x\n")); };

    write_line();
    ASSERT_EQ(reader.next(deadline_after(5)).status, BoundedLineReader::Status::line);
    clock.advance(100ms);
    bool late_written = false;
    clock.on_wait([&] {
        if (!late_written) {
            late_written = true;
            clock.advance(20ms);
            write_line();
        }
    });
    auto asked = steady_now();
    ASSERT_EQ(reader.next(deadline_after(5)).status, BoundedLineReader::Status::line);
    EXPECT_LT(steady_now() - asked, 60ms) << "a line after a quiet spell waits for no interval";

    // While the reader waits, a line comes each millisecond.
    clock.on_wait([&] {
        clock.advance(1ms);
        write_line();
    });
    std::set<SteadyTime> reads;
    auto started = steady_now();
    while (steady_now() - started < 300ms) {
        ASSERT_EQ(reader.next(deadline_after(5)).status, BoundedLineReader::Status::line);
        reads.insert(reader.last_read_steady());
    }
    EXPECT_LE(reads.size(), 10u);  // a read per interval, not one per line

    // Gathering never outlasts the deadline.
    clock.on_wait({});
    while (reader.next(deadline_after(0.2)).status == BoundedLineReader::Status::line) {
    }
    write_line();
    reader.next(deadline_after(5));
    auto waited_from = steady_now();
    EXPECT_EQ(reader.next(deadline_after(0.01)).status, BoundedLineReader::Status::timed_out);
    EXPECT_LT(steady_now() - waited_from, 40ms);
}

}  // namespace
}  // namespace quarvel
