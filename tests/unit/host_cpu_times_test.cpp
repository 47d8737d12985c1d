// The host's CPU times from /proc/stat, and the busy share between two readings.
#include "quarvel/core/host_cpu_times.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel {
namespace {

TEST(HostCpuTimes, ReadsTheSummaryLineWithNiceTimeAsIdle) {
    struct Case {
        std::string text;
        std::optional<std::pair<double, double>> busy_total_s;  // at 100 ticks per second
    };
    for (const auto& [text, busy_total_s] : std::vector<Case>{
             // user nice system idle iowait irq softirq steal guest guest_nice
             {"cpu  100 20 30 400 5 6 7 8 9 10\ncpu0 50 10 15 200 2 3 3 4 4 5\nintr 1 2\n",
              std::pair{1.51, 5.76}},
             {"intr 5\ncpu 100 200 300 400\n", std::pair{4.0, 10.0}},  // an old kernel
             {"cpu  1 2 3\n", std::nullopt},
             {"cpu  1 2 x 4 5\n", std::nullopt},
             {"cpu0 1 2 3 4 5\n", std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(text);
        std::optional<HostCpuTimes> times = _parse_host_cpu_times(text, 100);
        ASSERT_EQ(times.has_value(), busy_total_s.has_value());
        if (times) {
            EXPECT_DOUBLE_EQ(times->busy_s, busy_total_s->first);
            EXPECT_DOUBLE_EQ(times->total_s, busy_total_s->second);
        }
    }
}

TEST(HostCpuTimes, UsageNeedsACpuSecondToPassAndCountersThatGrow) {
    HostCpuTimes prev{10, 40};
    EXPECT_DOUBLE_EQ(*HostCpuTimes({13, 44}).usage_since(prev), 0.75);
    EXPECT_DOUBLE_EQ(*HostCpuTimes({11, 41}).usage_since(prev), 1);
    EXPECT_FALSE(HostCpuTimes({10.5, 40.5}).usage_since(prev));  // too few ticks to tell
    EXPECT_FALSE(HostCpuTimes({9, 44}).usage_since(prev));       // back
    EXPECT_FALSE(HostCpuTimes({20, 44}).usage_since(prev));      // more busy than passed
}

TEST(HostCpuTimes, ThisHostHasThem) {
    std::optional<HostCpuTimes> times = read_host_cpu_times();
    ASSERT_TRUE(times);
    EXPECT_GT(times->total_s, 0);
    EXPECT_LE(times->busy_s, times->total_s);
}

}  // namespace
}  // namespace quarvel
