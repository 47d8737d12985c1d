/*
 * Multiplies the real time passed since construction by a factor and divides the limits of waits
 * by it. It stays bound from constructor to destructor, which restores the previous clock.
 */
#include "support/lib/fast_clock.h"

#include "quarvel/core/host_wait.h"

namespace quarvel {

FastClock::FastClock(int factor)
    : factor_(factor),
      steady_start_(std::chrono::steady_clock::now()),
      wall_start_(std::chrono::system_clock::now()),
      previous_(&bind_clock(*this)) {}

FastClock::~FastClock() {
    bind_clock(*previous_);
}

std::chrono::steady_clock::duration FastClock::elapsed() const {
    return (std::chrono::steady_clock::now() - steady_start_) * factor_;
}

SteadyTime FastClock::steady_now() const {
    return steady_start_ + elapsed();
}

WallTime FastClock::wall_now() const {
    return wall_start_ + std::chrono::duration_cast<WallTime::duration>(elapsed());
}

int FastClock::poll(WaitItem* items, WaitCount count, int timeout_ms) {
    // Rounded up, so that the wait never ends before its time on this clock.
    int real_ms = timeout_ms < 0 ? -1 : timeout_ms / factor_ + (timeout_ms % factor_ != 0);
    // At factor 10, a limit of 25 ms becomes 3 ms and 20 ms becomes 2 ms; 0 stays 0 and only
    // looks.
    return host_wait(items, count, real_ms);
}

}  // namespace quarvel
