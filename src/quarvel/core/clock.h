#pragma once
// The clocks that the program's timing reads, and the host wait that its sleeps and timed
// waits end in (core/interruption.h builds on it).
//
// The real clock is bound unless something else is: unit tests bind a fake one
// (tests/support/lib/fake_clock.h) whose time moves only when the code waits, so that a
// timeout is reached at once instead of in real time. The binding is process-wide; whoever
// binds a clock restores the previous one when done.

#include <chrono>

#include "quarvel/core/wait_item.h"

namespace quarvel {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time, for intervals and deadlines.
    virtual SteadyTime steady_now() const = 0;
    // Calendar time, for timestamps that leave the program.
    virtual WallTime wall_now() const = 0;
    // Waits for one of `items` to be ready for at most `timeout_ms` (-1: no limit) of this
    // clock's time, as poll(2) does: marks the ready ones and returns their number, 0 on
    // timeout, -1 with errno on failure.
    virtual int poll(WaitItem* items, WaitCount count, int timeout_ms) = 0;
};

Clock& real_clock();

// The clock in use.
Clock& bound_clock();

// Makes `clock` the clock in use and returns the one bound before. Not meant to be called
// while other threads read the clock.
Clock& bind_clock(Clock& clock);

inline SteadyTime steady_now() {
    return bound_clock().steady_now();
}

inline WallTime wall_now() {
    return bound_clock().wall_now();
}

// The wall clock in seconds since the epoch.
double wall_now_s();

}  // namespace quarvel
