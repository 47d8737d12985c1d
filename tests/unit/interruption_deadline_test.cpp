#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "quarvel/core/interruption.h"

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
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    // 2^32 ms and more: the millisecond count no longer fits poll(2)'s int.
    EXPECT_TRUE(wait_readable(fds[0], deadline_after(4294967.296 + 0.01)));
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace quarvel
