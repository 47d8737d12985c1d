#pragma once
// Whether the stream reader's process has ended, for a loop that handles its frames. Asking
// the kernel costs a system call (wait4), which before every frame took most of the loop's
// time under a busy reader; so the watch asks at most once per period while frames flow,
// timed by the reads that brought them, with no clock read of its own.

#include <chrono>
#include <functional>
#include <optional>

namespace quarvel {

class ReaderEndWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds PERIOD{200};

    // `has_ended` asks whether the reader has ended (ChildProcess::poll in a run).
    explicit ReaderEndWatch(std::function<bool()> has_ended, Clock::duration period = PERIOD)
        : has_ended_(std::move(has_ended)), period_(period) {}

    // Before a frame is taken: asks on the first call and then whenever `period` has passed
    // since the last question, `now` being the time of the latest read from the reader.
    bool ended_by(Clock::time_point now);

    // Asks now.
    bool ended();

private:
    std::function<bool()> has_ended_;
    Clock::duration period_;
    std::optional<Clock::time_point> next_question_;
    Clock::time_point latest_{};
};

}  // namespace quarvel
