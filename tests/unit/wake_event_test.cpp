// The wake event and the host's wait, on both hosts.

#include "quarvel/core/wake_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quarvel/core/interruption.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

TEST(WakeEvent, EndsAWaitFromAnotherThreadAndStaysSet) {
    WakeEvent event;
    std::thread setter([&event] {
        // The pause lets the main thread normally be blocked in its wait before the set, so the
        // wake-up itself is exercised.
        std::this_thread::sleep_for(20ms);
        event.set();
    });
    EXPECT_TRUE(wait_readable(event.handle(), deadline_after(30)));
    setter.join();
    // Nothing sets the event again after the join, so this wait succeeds only if the first one did
    // not consume the signal.
    EXPECT_TRUE(wait_readable(event.handle(), deadline_after(30)));
}

TEST(WakeEvent, AWaitOnAnEventNobodySetsEndsAtItsDeadline) {
    WakeEvent event;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_readable(event.handle(), deadline_after(0.05)));
    // The start is read before the deadline is computed, so a wait that honours its 0.05 s cannot
    // measure under 50 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(WakeEvent, AWaitReportsEveryReadyItem) {
    WakeEvent unset;
    WakeEvent first;
    WakeEvent second;
    first.set();
    second.set();
    // The entry without a handle keeps its slot, so results still match by index.
    std::vector<WaitItem> items{wait_item(unset.handle()), wait_item(first.handle()),
                                wait_item(NO_WAIT_HANDLE), wait_item(second.handle())};
    EXPECT_EQ(poll_interruptible(items, deadline_after(1)), 2);
    EXPECT_FALSE(is_ready(items[0]));
    EXPECT_TRUE(is_ready(items[1]));
    EXPECT_FALSE(is_ready(items[2]));
    EXPECT_TRUE(is_ready(items[3]));
}

}  // namespace
}  // namespace quarvel
