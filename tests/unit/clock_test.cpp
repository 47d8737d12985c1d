// The test clocks behind the program's waits: the fake one ends a wait nobody ends at its
// deadline without waiting, and a signal still ends a wait under either test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "quarvel/core/interruption.h"
#include "quarvel/core/wake_event.h"
#include "support/lib/fake_clock.h"
#include "support/lib/fast_clock.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, AWaitNobodyEndsReachesItsDeadlineAtOnceAndAReadyOneTakesNoTime) {
    WakeEvent event;
    auto real_start = std::chrono::steady_clock::now();
    FakeClock clock;
    auto start = steady_now();
    auto wall_start = wall_now();
    EXPECT_FALSE(wait_readable(event.handle(), deadline_after(3600)));
    EXPECT_GE(steady_now() - start, 3600s);
    EXPECT_LT(steady_now() - start, 3601s);
    EXPECT_EQ(wall_now() - wall_start, steady_now() - start);
    interruptible_sleep(0.25);
    EXPECT_EQ(clock.timeouts(), 2);

    event.set();
    auto before = steady_now();
    EXPECT_TRUE(wait_readable(event.handle(), deadline_after(5)));
    EXPECT_EQ(steady_now(), before);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 1s);
}

TEST(FakeClock, BindsItselfForItsLifeOnly) {
    Clock* before = &bound_clock();
    {
        FakeClock outer;
        {
            FakeClock inner;
            EXPECT_EQ(&bound_clock(), &inner);
        }
        EXPECT_EQ(&bound_clock(), &outer);
    }
    EXPECT_EQ(&bound_clock(), before);
}

// In a child process of its own, since an interruption stays for the process's life. Exits
// with the signal's number when the wait ended in Interrupted.
template <typename TestClock>
void interrupt_a_wait(bool timed) {
    TestClock clock;
    WakeEvent never_set;
    std::thread([] {
        std::this_thread::sleep_for(20ms);
        interruption::raise_interrupt(SIGTERM);
    }).detach();
    try {
        wait_readable(never_set.handle(), timed ? deadline_after(3600) : Deadline{});
    } catch (const Interrupted& interrupted) {
        std::_Exit(interrupted.signal_number);
    }
    std::_Exit(0);
}

TEST(TestClocks, ASignalEndsAWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(interrupt_a_wait<FakeClock>(false), ::testing::ExitedWithCode(SIGTERM), "");
    EXPECT_EXIT(interrupt_a_wait<FastClock>(false), ::testing::ExitedWithCode(SIGTERM), "");
    EXPECT_EXIT(interrupt_a_wait<FastClock>(true), ::testing::ExitedWithCode(SIGTERM), "");
}

}  // namespace
}  // namespace quarvel
