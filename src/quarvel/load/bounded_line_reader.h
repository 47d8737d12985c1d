#pragma once
// Reads lines from a descriptor (the read end of a child's output pipe) with a bounded wait,
// in fixed memory whatever the writer sends.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/core/interruption.h"
#include "quarvel/core/pipe_input.h"

namespace quarvel {

class BoundedLineReader {
public:
    enum class Status {
        line,       // `line` holds the next line
        timed_out,  // the deadline passed before a complete line arrived
        ended,      // the writer closed its end and every line has been handed out
    };

    struct Result {
        Status status = Status::ended;
        // The line without its line feed; valid until the next call. A line longer than the
        // limit keeps only its first `max_line_bytes` bytes; the rest is dropped unread.
        std::string_view line;
        size_t full_length = 0;  // the line's length before any cut
        // The line holds only ASCII bytes: known from one look at each read's data, so that
        // the caller need not look at every line again. False for a cut line.
        bool ascii = false;
        bool cut() const { return full_length > line.size(); }
    };

    // Does not own `fd`. `before_wait` runs each time the reader is about to block, so that
    // buffered work (a file copy of the lines) can be flushed while there is nothing to do.
    // With a `gather_interval`, a reader that finds no data within that interval after its
    // latest read sleeps until the interval has passed before it waits for data: a writer's
    // trickle of small writes then costs one wakeup per interval rather than one per write,
    // and the time of each read is at most that much late.
    BoundedLineReader(WaitHandle fd, size_t max_line_bytes, std::function<void()> before_wait = {},
                      std::chrono::steady_clock::duration gather_interval = {});

    // The next complete line, or the last line when the writer ended without a line feed.
    // Throws Interrupted on SIGINT/SIGTERM, SystemError when reading fails.
    Result next(Deadline deadline);

    // Times of the latest read that delivered data: steady clock and wall clock (seconds).
    std::chrono::steady_clock::time_point last_read_steady() const { return last_read_steady_; }
    double last_read_wall_s() const { return last_read_wall_s_; }
    // How often the reader has found the descriptor without data and had to wait for it.
    unsigned long long waits() const { return waits_; }

private:
    // Reads once, waiting until data, the end, or the deadline. False on timeout.
    bool fill(Deadline deadline);
    // Sleeps until the gather interval after the latest read (or the deadline) has passed;
    // false when it already had.
    bool gather(Deadline deadline);
    void make_room();
    Result take_line(size_t line_end);
    Result take_cut_line(size_t line_end);
    void find_non_ascii(size_t from);

    PipeInput input_;
    size_t max_line_bytes_;
    std::function<void()> before_wait_;
    std::chrono::steady_clock::duration gather_interval_;
    std::vector<char> buffer_;
    size_t begin_ = 0;    // first byte not handed out
    size_t scanned_ = 0;  // bytes from begin_ on known to hold no line feed
    size_t end_ = 0;      // end of the data read
    // The first byte from begin_ on that is no ASCII; end_ when there is none.
    size_t non_ascii_ = 0;
    bool ended_ = false;
    // While a line longer than the limit is being dropped: its head and its length so far.
    bool cutting_ = false;
    std::string cut_head_;
    size_t cut_length_ = 0;
    std::vector<WaitItem> poll_fds_;
    std::chrono::steady_clock::time_point last_read_steady_{};
    double last_read_wall_s_ = 0;
    unsigned long long waits_ = 0;
};

}  // namespace quarvel
