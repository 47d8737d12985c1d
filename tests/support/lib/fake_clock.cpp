/*
 * Keeps an offset from the real clocks' start and moves it only in advance() or when a limited
 * poll finds nothing ready. The constructor binds the clock and the destructor puts the previous
 * one back, so nested clocks must end in reverse order.
 */
#include "support/lib/fake_clock.h"

#include "quarvel/core/host_wait.h"

namespace quarvel {

FakeClock::FakeClock()
    : steady_start_(std::chrono::steady_clock::now()),
      wall_start_(std::chrono::system_clock::now()),
      previous_(&bind_clock(*this)) {}

FakeClock::~FakeClock() {
    bind_clock(*previous_);
}

SteadyTime FakeClock::steady_now() const {
    return steady_start_ + elapsed();
}

WallTime FakeClock::wall_now() const {
    return wall_start_ + std::chrono::duration_cast<WallTime::duration>(elapsed());
}

int FakeClock::poll(WaitItem* items, WaitCount count, int timeout_ms) {
    if (timeout_ms < 0) {
        return host_wait(items, count, -1);
    }
    if (on_wait_) {
        on_wait_();
    }
    // Looked at after the step, so an item that the step makes ready ends the wait without moving
    // the time.
    int ready = host_wait(items, count, 0);
    if (ready == 0) {
        advance(std::chrono::milliseconds(timeout_ms));
        ++timeouts_;
    }
    return ready;
}

void FakeClock::advance(std::chrono::nanoseconds by) {
    elapsed_ns_ += by.count();
}

std::chrono::nanoseconds FakeClock::elapsed() const {
    return std::chrono::nanoseconds(elapsed_ns_.load());
}

}  // namespace quarvel
