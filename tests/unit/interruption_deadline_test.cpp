#include <gtest/gtest.h>

#include <chrono>

#include "quarvel/core/interruption.h"
#include "quarvel/core/wake_event.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, WaitsBeyondTheClockRangeStayFarInTheFuture) {
    // Settings have no upper bound: 10^12 s is more nanoseconds than the clock can count.
    auto now = std::chrono::steady_clock::now();
    for (double seconds : {1e12, 1e30, 1e308}) {
        EXPECT_GT(*deadline_after(seconds), now + 24h * 365 * 50) << seconds;
    }
    auto past = *deadline_after(-5);
    EXPECT_LE(past, std::chrono::steady_clock::now());
}

TEST(Deadline, AWaitLongerThanPollTakesStillEndsWhenReady) {
    WakeEvent ready;
    ready.set();
    // 2^32 ms and more: the millisecond count no longer fits poll(2)'s int.
    EXPECT_TRUE(wait_readable(ready.handle(), deadline_after(4294967.296 + 0.01)));
}

}  // namespace
}  // namespace quarvel
