/*
 * Holds the process-wide pointer to the clock in use, which starts at the host's own clock; the
 * free time functions read it anew on each call.
 */
#include "quarvel/core/clock.h"

#include <atomic>

#include "quarvel/core/host_wait.h"

namespace quarvel {
namespace {

class RealClock final : public Clock {
public:
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    int poll(WaitItem* items, WaitCount count, int timeout_ms) override {
        return host_wait(items, count, timeout_ms);
    }
};

// Both are constant-initialised, so another file's static initialisers already find a bound clock.
constinit RealClock g_real_clock;
constinit std::atomic<Clock*> g_bound_clock{&g_real_clock};

}  // namespace

Clock& real_clock() {
    return g_real_clock;
}

Clock& bound_clock() {
    return *g_bound_clock.load(std::memory_order_acquire);
}

// Only the address is kept, so `clock` must outlive its binding.
Clock& bind_clock(Clock& clock) {
    return *g_bound_clock.exchange(&clock, std::memory_order_acq_rel);
}

double wall_now_s() {
    return std::chrono::duration<double>(wall_now().time_since_epoch()).count();
}

}  // namespace quarvel
