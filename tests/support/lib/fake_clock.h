#pragma once
// A clock whose time moves only when the code waits on it, or when the test advances it: a
// wait that nothing ends runs to its deadline at once, so a test of a timeout does not wait
// for it. Bound process-wide while the object lives (core/clock.h).
//
// Its poll looks at the wait items (descriptors, or handles on Windows) through the host's
// wait without waiting; when none is ready, the time moves on by the wait asked and the wait
// times out. A wait without limit blocks for real. The signals' wake item is among those
// polled, so interruption works as with the real clock. Code under test that waits on a real
// child process or a socket served by another thread needs real time: keep the fake clock
// away from such waits.

#include <atomic>
#include <chrono>
#include <functional>

#include "quarvel/core/clock.h"

namespace quarvel {

class FakeClock final : public Clock {
public:
    // Starts at the real clocks' present.
    FakeClock();
    ~FakeClock() override;
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    SteadyTime steady_now() const override;
    WallTime wall_now() const override;
    int poll(WaitItem* items, WaitCount count, int timeout_ms) override;

    void advance(std::chrono::nanoseconds by);
    // Runs at the start of every wait with a limit, on the waiting thread: what happens
    // meanwhile (a line written, the time moved on by what a step takes). Set it before the
    // code under test runs.
    void on_wait(std::function<void()> step) { on_wait_ = std::move(step); }
    // How far the time has moved since the clock was made.
    std::chrono::nanoseconds elapsed() const;
    // How many waits timed out.
    int timeouts() const { return timeouts_; }

private:
    const SteadyTime steady_start_;
    const WallTime wall_start_;
    Clock* previous_;
    std::function<void()> on_wait_;
    std::atomic<std::chrono::nanoseconds::rep> elapsed_ns_{0};
    std::atomic<int> timeouts_{0};
};

}  // namespace quarvel
