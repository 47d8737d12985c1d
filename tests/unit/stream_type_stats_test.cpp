/*
 * Checks the per-type stream statistics: frame drops counted from timestamp steps, and the worst
 * lag taken from timestamps against arrival times. Each update names a camera, a stream, a
 * timestamp in microseconds and an arrival time in seconds. A stream's first frame only sets its
 * reference, so a test needs at least two frames on one stream before a drop can be counted.
 */
#include "quarvel/load/stream_type_stats.h"

#include <gtest/gtest.h>

#include "support/lib/captured_log.h"

namespace quarvel {
namespace {

constexpr double T0 = 1714644672.0;  // a realistic host time, seconds

TEST(StreamTypeStats, CountsStepsThatStrayFromOneFrameInterval) {
    struct Case {
        long long fps;
        std::int64_t step;
        long long drops;
    };
    // The expected step is 1000000 / fps in whole microseconds: 33333 for 30 fps and 142857 for 7
    // fps. A deviation of exactly 2000 is still accepted and 2001 counts as a drop. Repeated and
    // backward timestamps count as well, since their deviation is taken without regard to sign.
    for (auto [fps, step, drops] : std::initializer_list<Case>{{30, 33333, 0},
                                                               {30, 33334, 0},
                                                               {30, 33333 + 2000, 0},
                                                               {30, 33333 - 2000, 0},
                                                               {30, 33333 + 2001, 1},
                                                               {30, 33333 - 2001, 1},
                                                               {30, 0, 1},
                                                               {30, -33333, 1},
                                                               {30, 66666, 1},
                                                               {7, 142857, 0},
                                                               {7, 142857 + 2001, 1},
                                                               {7, 33333, 1}}) {
        StreamTypeStats stats("live", {fps, 2000});
        stats.update_with_new_frame("cam", "live000", 1000000, T0);
        stats.update_with_new_frame("cam", "live000", 1000000 + step, T0 + 0.1);
        EXPECT_EQ(stats.frame_drops(), drops) << fps << " fps, step " << step;
    }
}

TEST(StreamTypeStats, FirstFrameOfEachStreamIsItsReference) {
    StreamTypeStats stats("archive", {});
    // Wildly different timestamps and arrival times, but one frame per stream.
    stats.update_with_new_frame("a", "archive000", 5, T0);
    // If references were shared between streams, this jump from 5 would count as a drop and spread
    // the lags.
    stats.update_with_new_frame("b", "archive001", 900000000000, T0 + 100);
    stats.update_with_new_frame("c", "archive002", 0, T0 - 50);
    EXPECT_EQ(stats.frame_drops(), 0);
    EXPECT_EQ(stats.worst_lag_us(), 0);
}

TEST(StreamTypeStats, WorstLagIsTheSpreadOfLagsOverAllStreams) {
    StreamTypeStats stats("live", {});
    // live000 falls 3 s behind over 10 s; live001 gets 2 s ahead.
    stats.update_with_new_frame("a", "live000", 0, T0);
    stats.update_with_new_frame("b", "live001", 0, T0);
    stats.update_with_new_frame("a", "live000", 10000000, T0 + 13);
    stats.update_with_new_frame("b", "live001", 10000000, T0 + 8);
    // live000 needs 13 s for 10 s of video, a lag of +3 s; live001 needs 8 s, a lag of -2 s. The
    // spread is 3 - (-2) = 5 s, or 5000000 us.
    EXPECT_EQ(stats.worst_lag_us(), 5000000);

    // A constant delivery delay adds nothing.
    StreamTypeStats steady("live", {});
    for (int i = 0; i < 100; ++i) {
        steady.update_with_new_frame("a", "live000", i * 33333, T0 + 7 + i * 0.033333);
    }
    // One microsecond is allowed for rounding: a double near 1.7e9 seconds has steps of about a
    // quarter of a microsecond.
    EXPECT_LE(steady.worst_lag_us(), 1);
    EXPECT_EQ(steady.frame_drops(), 0);
}

TEST(StreamTypeStats, LogsEachFrameDroppingSituation) {
    testkit::CapturedLog log;
    StreamTypeStats stats("live", {30, 2000});
    stats.update_with_new_frame("c0ffee", "live000", 1000000, T0);
    // The step is 1100000 - 1000000 = 100000 us, which is 66667 us more than the expected 33333.
    stats.update_with_new_frame("c0ffee", "live000", 1100000, T0 + 0.1);
    EXPECT_NE(log.text().find("Detected frame-dropping situation(s) on live stream from camera "
                              "c0ffee: diff 100000 us deviates from the expected 33333 us by "
                              "66667 us; PTS 1100000 us.\n"),
              std::string::npos)
        << log.text();
}

TEST(StreamTypeStats, ExtremeTimestampsAreCountedNotFatal) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    StreamTypeStats stats("live", {});
    stats.update_with_new_frame("a", "live000", 0, T0);
    stats.update_with_new_frame("a", "live000", max, T0 + 1);
    stats.update_with_new_frame("a", "live000", 0, T0 + 2);
    // Both jumps count, the one up to the largest 64-bit value and the one back to 0.
    EXPECT_EQ(stats.frame_drops(), 2);
    EXPECT_GT(stats.worst_lag_us(), 0);
}

}  // namespace
}  // namespace quarvel
