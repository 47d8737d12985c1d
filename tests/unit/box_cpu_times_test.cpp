/*
 * Checks how processor use is worked out from two readings of /proc/uptime. A reading turns the
 * uptime and the idle time summed over the processors into busy seconds, and cpu_usage then
 * divides the growth in busy time by the growth in uptime since an earlier reading.
 */
#include "quarvel/loadtest/box_cpu_times.h"

#include <gtest/gtest.h>

#include "quarvel/core/errors.h"
#include "support/lib/fake_box_connection.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using testkit::CannedReply;
using testkit::FakeBoxConnection;

TEST(BoxCpuTimes, IdleTimeIsSharedOutOverTheCpus) {
    FakeBoxConnection box;
    box.on("cat /proc/uptime", {0, "500.0 1200.0\n"});
    // With 4 processors, 1200 idle seconds are 300 for each, which leaves 500 - 300 = 200 busy
    // seconds.
    auto times = BoxCpuTimes::read(box, 4);
    EXPECT_DOUBLE_EQ(times.uptime_s, 500.0);
    EXPECT_DOUBLE_EQ(times.busy_time_s, 200.0);
    EXPECT_EQ(box.sent_commands(), std::vector<std::string>{"cat /proc/uptime"});
}

TEST(BoxCpuTimes, UnreadableUptimeIsAFileContentError) {
    // The replies cover a failed cat, missing fields, text that is not a number, a number with
    // trailing characters, and an infinite value.
    const std::vector<CannedReply> replies = {
        {1, ""}, {0, ""}, {0, "500.0"}, {0, "500.0 idle"}, {0, "5x 1.0"}, {0, "inf 1.0"},
    };
    for (const auto& reply : replies) {
        FakeBoxConnection box;
        box.on("cat /proc/uptime", reply);
        SCOPED_TRACE(reply.stdout_text);
        EXPECT_EQ(
            testkit::thrown<BoxFileContentError>([&] { BoxCpuTimes::read(box, 2); })->message(),
            "File '/proc/uptime' has unexpected content");
    }
}

TEST(BoxCpuTimes, TransportFailureIsNotAFileContentError) {
    FakeBoxConnection box;
    // Without a return code nothing is known about the file, so the command error passes through
    // with its own type.
    box.on("cat /proc/uptime", {std::nullopt, "", "", "timed out"});
    EXPECT_THROW(BoxCpuTimes::read(box, 2), BoxCommandError);
}

TEST(BoxCpuTimes, UsageIsTheBusyShareCappedAtOne) {
    // The fields are uptime, then busy time. Ten seconds later, 45 busy seconds give 5 / 10 = 0.5
    // and 53 give 1.3, cut to 1. A fall to 38 gives -0.2, as there is no lower limit, and an
    // unchanged uptime gives no value instead of a division by zero.
    const BoxCpuTimes prev{100.0, 40.0};
    EXPECT_EQ((BoxCpuTimes{100.0, 45.0}.cpu_usage(prev)), std::nullopt);
    EXPECT_DOUBLE_EQ(*(BoxCpuTimes{110.0, 45.0}.cpu_usage(prev)), 0.5);
    EXPECT_DOUBLE_EQ(*(BoxCpuTimes{110.0, 53.0}.cpu_usage(prev)), 1.0);  // 1.3
    EXPECT_DOUBLE_EQ(*(BoxCpuTimes{110.0, 38.0}.cpu_usage(prev)), -0.2);
}

TEST(BoxCpuTimes, ReadingsWhoseDifferencesOverflowAreAFileContentError) {
    // Each figure is finite, but both differences are infinite and their share is no number.
    const BoxCpuTimes prev{-1.7e308, -1.7e308};
    // Each difference would be 3.4e308, above the largest double of about 1.8e308.
    EXPECT_THROW((BoxCpuTimes{1.7e308, 1.7e308}.cpu_usage(prev)), BoxFileContentError);
}

}  // namespace
}  // namespace quarvel
