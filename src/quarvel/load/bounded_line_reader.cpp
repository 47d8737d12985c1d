/*
 * Splits a byte stream into lines with one buffer of fixed size, cutting lines above the limit but
 * still reporting their full length. next() searches the unread bytes for a newline and, finding
 * none, makes room and reads more until it has a line, the input ends or the deadline passes.
 * Unread bytes lie from begin_ to end_, and the first scanned_ of them are known to hold no
 * newline. non_ascii_ is the offset of the first unread byte that is not ASCII, or end_ when there
 * is none.
 */
#include "quarvel/load/bounded_line_reader.h"

#include <cstdint>
#include <cstring>

#include "quarvel/core/clock.h"
#include "quarvel/core/platform_errors.h"

namespace quarvel {
namespace {

// Large enough that a busy writer is drained with few system calls.
constexpr size_t READ_CHUNK_BYTES = 128 * 1024;

// The offset of the first byte of `data` that is no ASCII; `size` when there is none. Looks at
// 32 bytes at a time, which the compiler turns into a few vector instructions.
size_t first_non_ascii(const char* data, size_t size) {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
    size_t at = 0;
    for (; at + 32 <= size; at += 32) {
        std::uint64_t words[4];
        // memcpy because data + at need not be aligned for 64-bit loads.
        std::memcpy(words, data + at, sizeof words);
        if (((words[0] | words[1] | words[2] | words[3]) & HIGH_BITS) != 0) {
            break;
        }
    }
    // Finds the exact byte in the block that stopped the loop above, and covers a tail shorter
    // than 32 bytes.
    for (; at < size; ++at) {
        if (static_cast<unsigned char>(data[at]) & 0x80) {
            return at;
        }
    }
    return size;
}

}  // namespace

// The buffer holds an unfinished line of the full limit plus one read chunk. Once make_room() has
// run, a read therefore has at least READ_CHUNK_BYTES of space.
BoundedLineReader::BoundedLineReader(WaitHandle fd, size_t max_line_bytes,
                                     std::function<void()> before_wait,
                                     std::chrono::steady_clock::duration gather_interval)
    : input_(fd),
      max_line_bytes_(max_line_bytes),
      before_wait_(std::move(before_wait)),
      gather_interval_(gather_interval),
      buffer_(max_line_bytes + READ_CHUNK_BYTES) {
    QUARVEL_ASSERT(fd != NO_WAIT_HANDLE && max_line_bytes > 0);
}

BoundedLineReader::Result BoundedLineReader::next(Deadline deadline) {
    for (;;) {
        if (!cutting_) {
            // Starts after the bytes searched earlier, so a long line arriving in small pieces is
            // not searched again from its start.
            const char* from = buffer_.data() + begin_ + scanned_;
            if (auto* lf =
                    static_cast<const char*>(std::memchr(from, '\n', end_ - begin_ - scanned_))) {
                return take_line(static_cast<size_t>(lf - buffer_.data()));
            }
            scanned_ = end_ - begin_;
            if (scanned_ > max_line_bytes_) {
                // Keep the head for whoever wants to show the line; drop the rest as it comes.
                cutting_ = true;
                cut_head_.assign(buffer_.data() + begin_, max_line_bytes_);
                cut_length_ = scanned_;
                begin_ = end_ = scanned_ = non_ascii_ = 0;
            }
        } else {
            const char* from = buffer_.data() + begin_;
            if (auto* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_))) {
                return take_cut_line(static_cast<size_t>(lf - buffer_.data()));
            }
            // The rest of a cut line is only counted, then its space is reused.
            cut_length_ += end_ - begin_;
            begin_ = end_ = non_ascii_ = 0;
        }
        // Tested after the search, so complete lines come out first and a last line without a
        // newline is still delivered.
        if (ended_) {
            if (cutting_) {
                return take_cut_line(end_);
            }
            if (end_ > begin_) {
                return take_line(end_);
            }
            return {Status::ended, {}, 0};
        }
        make_room();
        if (!fill(deadline)) {
            return {Status::timed_out, {}, 0};
        }
    }
}

BoundedLineReader::Result BoundedLineReader::take_line(size_t line_end) {
    std::string_view line(buffer_.data() + begin_, line_end - begin_);
    const bool ascii = non_ascii_ >= line_end;
    begin_ = line_end < end_ ? line_end + 1 : end_;
    scanned_ = 0;
    // A new search is needed only when the known non-ASCII byte lay in this line; otherwise the
    // offset still holds for the bytes that remain.
    if (!ascii) {
        find_non_ascii(begin_);
    }
    // An overlong line whose newline is already buffered never enters cutting mode and is
    // shortened here. With a limit of 10, a 15-byte line gives 10 bytes and the length 15.
    const bool cut = line.size() > max_line_bytes_;
    return {Status::line, line.substr(0, max_line_bytes_), line.size(), ascii && !cut};
}

void BoundedLineReader::find_non_ascii(size_t from) {
    non_ascii_ = from + first_non_ascii(buffer_.data() + from, end_ - from);
}

BoundedLineReader::Result BoundedLineReader::take_cut_line(size_t line_end) {
    // Adds the last piece: 12 bytes dropped earlier and 5 before the newline report a length of
    // 17.
    cut_length_ += line_end - begin_;
    begin_ = line_end < end_ ? line_end + 1 : end_;
    scanned_ = 0;
    cutting_ = false;
    find_non_ascii(begin_);
    return {Status::line, cut_head_, cut_length_, false};
}

// Sleeps until gather_interval_ has passed since the last read, or until the deadline if that is
// sooner, so that more bytes collect for one read. False means there was no time left to sleep.
bool BoundedLineReader::gather(Deadline deadline) {
    auto until = last_read_steady_ + gather_interval_;
    if (deadline && *deadline < until) {
        until = *deadline;
    }
    if (steady_now() >= until) {
        return false;
    }
    std::vector<WaitItem> nothing;  // the signals' descriptor alone: an interruptible sleep
    poll_interruptible(nothing, until);
    return true;
}

void BoundedLineReader::make_room() {
    if (begin_ == end_) {
        begin_ = end_ = non_ascii_ = 0;
    } else if (buffer_.size() - end_ < READ_CHUNK_BYTES) {
        // At most one unfinished line (no longer than the limit) moves.
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        non_ascii_ -= begin_;
        begin_ = 0;
    }
}

bool BoundedLineReader::fill(Deadline deadline) {
    // Comes before the readiness test, so a steady stream of input cannot put off the check.
    interruption::check();
    bool quick = input_.ready_now();
    if (!quick) {
        ++waits_;
        if (before_wait_) {
            before_wait_();
        }
        if (gather_interval_.count() > 0 && gather(deadline)) {
            quick = input_.ready_now();
        }
        if (!quick) {
            poll_fds_.assign(1, input_.wait_item());
            // Zero means the deadline passed. An unfinished line stays buffered, and the following
            // next() carries on with it.
            if (poll_interruptible(poll_fds_, deadline) == 0) {
                return false;
            }
        }
    }
    // Nothing after all: the caller simply looks again.
    PipeInput::Read read = input_.read(buffer_.data() + end_, buffer_.size() - end_);
    if (read.ended) {
        // Still returns true, so that next() goes round once more and hands out what is left in
        // the buffer.
        ended_ = true;
    } else if (read.bytes > 0) {
        const size_t old_end = end_;
        end_ += read.bytes;
        // New bytes matter only while the older ones are all ASCII; otherwise the first offset is
        // already known.
        if (non_ascii_ == old_end) {
            non_ascii_ = old_end + first_non_ascii(buffer_.data() + old_end, end_ - old_end);
        }
        last_read_steady_ = steady_now();
        last_read_wall_s_ = wall_now_s();
    }
    return true;
}

}  // namespace quarvel
