#pragma once
// The frames of one load test, read from the stream reader's standard output.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarvel/load/bounded_line_reader.h"
#include "quarvel/load/dorvik_line_patterns.h"
#include "quarvel/load/stamped_lines_file.h"

namespace quarvel {

// Lines longer than this are not matched: they are shown cut and otherwise ignored, so that
// a faulty reader costs neither unbounded memory nor unbounded matching time.
inline constexpr size_t DORVIK_MAX_LINE_BYTES = 64 * 1024;

// While lines trickle in, the source gathers them for this long after a read before it waits
// for more: the reader's many small writes (hundreds per second with a thousand streams) cost
// one wakeup per interval. A frame's receipt time, which stream lag is measured from, is that
// of the read, so it comes late by at most this much: 0.4 % of the default lag limit, while each
// wakeup costs about as much as the parsing of a hundred lines.
inline constexpr std::chrono::milliseconds DORVIK_READ_GATHER_INTERVAL{20};

struct FrameSourceSettings {
    std::string output_file_path;                   // dorvikLinesOutputFile; empty for none
    long long max_time_between_valid_lines_s = 60;  // dorvikMaxTimeBetweenValidLinesS
};

struct DorvikFrame {
    std::string_view stream_id;  // valid until the next request
    std::int64_t pts_us = 0;
    // Wall-clock time (seconds) of the read that brought the frame's line, and its steady
    // time, for intervals.
    double received_at_s = 0;
    std::chrono::steady_clock::time_point received_at_steady{};
};

class DorvikFrameSource {
public:
    // Does not own `stdout_fd`, and does nothing until the first frame is requested.
    DorvikFrameSource(WaitHandle stdout_fd, FrameSourceSettings settings);

    // The next frame. Never ends by itself: fails with DorvikError on a warning line, on a
    // summary that counts failed sessions, and when no frame or summary line came for longer
    // than the limit (also when the reader's output ended); with ValueError on a line that
    // is no UTF-8; with SystemError when the lines file cannot be created. Once failed, it
    // fails the same way on every later request. Throws Interrupted on SIGINT/SIGTERM.
    DorvikFrame next();

    // Runs when a request finds the reader's output ended without having waited for it in
    // that request: the reader may then have ended before the request was made, which a
    // caller that looks at the reader's process only now and then can check before the
    // source waits out its limit. What it throws becomes the source's failure. An end that
    // comes while the source waits runs nothing: the limit applies. Empty: nothing runs.
    void set_output_end_check(std::function<void()> check) { output_end_check_ = std::move(check); }

private:
    void start();
    DorvikFrame next_frame();
    std::optional<DorvikFrame> handle_line(const BoundedLineReader::Result& read);
    void handle_unrecognized(std::string_view line, std::string_view note = {});
    std::chrono::seconds liveness_limit() const;
    Deadline liveness_deadline() const;
    [[noreturn]] void fail_no_valid_data() const;

    WaitHandle stdout_fd_;
    FrameSourceSettings settings_;
    bool started_ = false;
    std::exception_ptr failure_;
    std::unique_ptr<StampedLinesFile> lines_file_;
    std::optional<BoundedLineReader> reader_;
    DorvikLinePatterns patterns_;
    std::function<void()> output_end_check_;
    std::chrono::steady_clock::time_point last_valid_line_time_{};
};

// The frame source of one load test over the reader's standard output.
DorvikFrameSource _dorvik_frames(WaitHandle stdout_fd, const std::string& output_file_path,
                                 long long max_time_between_valid_lines_s);

}  // namespace quarvel
