#pragma once
// The time left of a long wait, as a live line on a terminal (core/console.h); nothing at
// all when standard output is no terminal.

#include <chrono>
#include <string>
#include <string_view>

namespace quarvel {

// "{what}: {n} s left", n rounded up; "{what}: finishing..." once no time is left.
std::string progress_text(std::string_view what, double seconds_left);

// Shows the time left at most twice a second, and removes the line when it goes.
class ProgressLine {
public:
    // Whether standard output is a terminal is asked once, here: update() runs per frame.
    explicit ProgressLine(std::string what);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void update(double seconds_left);

private:
    std::string what_;
    bool enabled_;
    std::chrono::steady_clock::time_point shown_at_{};
    bool shown_ = false;
};

// interruptible_sleep, with the time left on the progress line.
void sleep_with_progress(double seconds, std::string_view what);

}  // namespace quarvel
