#pragma once
// A clock that runs a number of times faster than the real one, bound process-wide while the
// object lives (core/clock.h). For tests whose waits end on a real child process or a socket
// served by another thread: the fake clock (support/lib/fake_clock.h) would time such a wait
// out before the other side had its turn, while this one still gives it real time, only
// less of it. A one-second limit at ten times the speed lasts 100 ms.

#include <chrono>

#include "quarvel/core/clock.h"

namespace quarvel {

class FastClock final : public Clock {
public:
    explicit FastClock(int factor = 10);
    ~FastClock() override;
    FastClock(const FastClock&) = delete;
    FastClock& operator=(const FastClock&) = delete;

    SteadyTime steady_now() const override;
    WallTime wall_now() const override;
    int poll(WaitItem* items, WaitCount count, int timeout_ms) override;

private:
    std::chrono::steady_clock::duration elapsed() const;

    const int factor_;
    const SteadyTime steady_start_;
    const WallTime wall_start_;
    Clock* previous_;
};

}  // namespace quarvel
