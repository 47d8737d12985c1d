// Reading a child's output line by line: whether a line is plain ASCII, known from the reads.
#include "quarvel/load/bounded_line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quarvel/core/unique_fd.h"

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
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    BoundedLineReader reader(read_end.get(), 16);
    for (const auto& [write, line, ascii] : steps) {
        SCOPED_TRACE(line);
        ASSERT_EQ(::write(write_end.get(), write.data(), write.size()),
                  static_cast<ssize_t>(write.size()));
        BoundedLineReader::Result read = reader.next(deadline_after(5));
        ASSERT_EQ(read.status, BoundedLineReader::Status::line);
        EXPECT_EQ(read.line, line.substr(0, 16));
        EXPECT_EQ(read.ascii, ascii);
    }
    write_end.reset();
    EXPECT_EQ(reader.next(deadline_after(5)).status, BoundedLineReader::Status::ended);
}

}  // namespace
}  // namespace quarvel
