/*
 * Turns the text lines arriving on a descriptor into frames, one per request, and fails once frame
 * and summary lines have stayed away too long. A request pulls lines from the bounded reader and
 * runs them through the length check, the UTF-8 check, the optional file copy and the pattern
 * match until one yields a frame. The time of the last valid line ties this together: frames and
 * summaries move it forward, and the reader's deadline is computed from it. The reader exists only
 * after the first request has run the setup.
 */
#include "quarvel/load/dorvik_frame_source.h"

#include <algorithm>

#include "quarvel/core/clock.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/report.h"
#include "quarvel/core/utf8.h"

namespace quarvel {
namespace {

std::string_view strip_line_breaks(std::string_view line) {
    auto is_break = [](char c) { return c == '\r' || c == '\n'; };
    while (!line.empty() && is_break(line.front())) {
        line.remove_prefix(1);
    }
    while (!line.empty() && is_break(line.back())) {
        line.remove_suffix(1);
    }
    return line;
}

void check_utf8(std::string_view line) {
    if (auto position = find_invalid_utf8(line)) {
        // "0xff" and its terminator need five bytes. Without the cast, a negative char would be
        // sign-extended and print as more than two digits.
        char byte[8];
        snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(line[*position]));
        throw ValueError(std::string("Unable to decode a line from dorvik as UTF-8: byte ") + byte +
                         " at position " + std::to_string(*position) + " is invalid");
    }
}

}  // namespace

DorvikFrameSource::DorvikFrameSource(WaitHandle stdout_fd, FrameSourceSettings settings)
    : stdout_fd_(stdout_fd), settings_(std::move(settings)) {}

DorvikFrameSource _dorvik_frames(WaitHandle stdout_fd, const std::string& output_file_path,
                                 long long max_time_between_valid_lines_s) {
    return DorvikFrameSource(stdout_fd, {output_file_path, max_time_between_valid_lines_s});
}

DorvikFrame DorvikFrameSource::next() {
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    try {
        if (!started_) {
            start();
        }
        return next_frame();
    } catch (const std::exception&) {
        // Interrupted is no std::exception: an interrupted wait leaves the source usable.
        failure_ = std::current_exception();
        throw;
    }
}

void DorvikFrameSource::start() {
    started_ = true;
    if (!settings_.output_file_path.empty()) {
        lines_file_ = std::make_unique<StampedLinesFile>(settings_.output_file_path);
        report("INI: Going to log dorvik stdout lines to " + quoted(settings_.output_file_path));
    }
    // The copy is written out whenever the reader waits, so it is current while idle.
    StampedLinesFile* lines_file = lines_file_.get();
    // The callback holds the file's own heap address, not `this`, so it does not depend on where
    // the source object lives. `lines_file_` is declared before `reader_` and is therefore
    // destroyed after it.
    reader_.emplace(
        stdout_fd_, DORVIK_MAX_LINE_BYTES,
        [lines_file] {
            if (lines_file != nullptr) {
                lines_file->flush();
            }
        },
        DORVIK_READ_GATHER_INTERVAL);
    // The limit counts from the first request, so time between construction and that request is
    // not held against the reader.
    last_valid_line_time_ = steady_now();
}

std::chrono::seconds DorvikFrameSource::liveness_limit() const {
    // Far beyond any run, and far from overflowing the clock's range.
    constexpr long long CENTURY_S = 100LL * 365 * 24 * 3600;
    // A century is 3,153,600,000 s, about 3.15e18 ns, which leaves room below the 9.22e18 of a
    // signed 64-bit nanosecond count when a time point is added.
    return std::chrono::seconds(std::min(settings_.max_time_between_valid_lines_s, CENTURY_S));
}

Deadline DorvikFrameSource::liveness_deadline() const {
    return last_valid_line_time_ + liveness_limit();
}

void DorvikFrameSource::fail_no_valid_data() const {
    throw DorvikError("No valid data received from dorvik for " +
                      std::to_string(settings_.max_time_between_valid_lines_s) + " seconds.");
}

DorvikFrame DorvikFrameSource::next_frame() {
    // Taken once per request, not per line: a wait for an earlier line of the same request also
    // keeps the end check from running.
    const unsigned long long waits_before = reader_->waits();
    for (;;) {
        BoundedLineReader::Result read = reader_->next(liveness_deadline());
        switch (read.status) {
            case BoundedLineReader::Status::timed_out:
                fail_no_valid_data();
            case BoundedLineReader::Status::ended: {
                if (output_end_check_ && reader_->waits() == waits_before) {
                    output_end_check_();
                }
                // Nothing more will come; the load test still ends only when the limit has
                // passed, as it would with a silent reader.
                std::vector<WaitItem> nothing;
                poll_interruptible(nothing, liveness_deadline());
                fail_no_valid_data();
            }
            case BoundedLineReader::Status::line:
                if (auto frame = handle_line(read)) {
                    return *frame;
                }
                break;
        }
    }
}

std::optional<DorvikFrame> DorvikFrameSource::handle_line(const BoundedLineReader::Result& read) {
    // Handled before the UTF-8 check, because the cut may fall inside a multi-byte character.
    if (read.cut()) {
        if (lines_file_) {
            lines_file_->write_line(read.line);
        }
        handle_unrecognized(read.line, " (a line of " + std::to_string(read.full_length) +
                                           " bytes, only its first " +
                                           std::to_string(read.line.size()) + " shown)");
        return std::nullopt;
    }
    const bool ascii = read.ascii;
    if (!ascii) {
        check_utf8(read.line);
    }
    std::string_view line = strip_line_breaks(read.line);
    // Written before matching, so that a line that makes the source fail is in the copy too.
    if (lines_file_) {
        lines_file_->write_line(line);
    }
    DorvikLineMatch match = patterns_.match(line, ascii);
    switch (match.kind) {
        case DorvikLineKind::warning:
            throw DorvikError("Streaming error: " + std::string(match.message()));
        case DorvikLineKind::frame:
            if (!match.timestamp_fits) {
                break;  // a timestamp beyond 64 bits is no frame this program can measure
            }
            // The time of the read, not of the parsing: lines that sat in the buffer do not
            // stretch the limit.
            last_valid_line_time_ = reader_->last_read_steady();
            return DorvikFrame{match.stream_id(), match.timestamp, reader_->last_read_wall_s(),
                               reader_->last_read_steady()};
        case DorvikLineKind::summary:
            last_valid_line_time_ = reader_->last_read_steady();
            if (match.failed_above_zero) {
                throw DorvikError("Streaming error: Some RTSP sessions failed.");
            }
            return std::nullopt;
        case DorvikLineKind::unrecognized:
            break;
    }
    handle_unrecognized(line);
    return std::nullopt;
}

void DorvikFrameSource::handle_unrecognized(std::string_view line, std::string_view note) {
    log::write("Unrecognized line from dorvik: " + quoted(line) + std::string(note));
    // A steady flow of unrecognized lines need never make the reader time out, so the limit is
    // checked here as well.
    auto since_valid = steady_now() - last_valid_line_time_;
    if (since_valid > liveness_limit()) {
        fail_no_valid_data();
    }
}

}  // namespace quarvel
