// Unlooping camera timestamps in the stand-in: a looping source's timestamps continue by one
// frame interval across the seam when the settings give the loop's period, and jump back without.
#include "pts_unlooper.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using standin::PtsUnlooper;

constexpr std::int64_t FRAME_US = 100'000;
constexpr std::int64_t PERIOD_US = 25 * FRAME_US;  // a file of 25 frames

// Three repetitions of a 25-frame file starting at 1.4 s; `unlooped`: as a tool that shifts each
// repetition by the period sends them.
std::vector<std::int64_t> source(bool unlooped) {
    std::vector<std::int64_t> pts;
    for (int repetition = 0; repetition < 3; ++repetition) {
        for (int frame = 0; frame < 25; ++frame) {
            pts.push_back(1'400'000 + frame * FRAME_US + (unlooped ? repetition * PERIOD_US : 0));
        }
    }
    return pts;
}

std::vector<std::int64_t> steps_through(PtsUnlooper unlooper, const std::vector<std::int64_t>& in) {
    std::vector<std::int64_t> steps;
    std::int64_t previous = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        std::int64_t pts = in[i];
        std::int64_t dts = in[i];
        unlooper.apply(pts, dts);
        EXPECT_EQ(pts, dts);
        if (i > 0) {
            steps.push_back(pts - previous);
        }
        previous = pts;
    }
    return steps;
}

TEST(CorvanePtsUnlooper, TheThreeSourcesOfARun) {
    const std::vector<std::int64_t> even(74, FRAME_US);
    // The tool unloops: the setting is off, and the timestamps stay continuous.
    EXPECT_EQ(steps_through(PtsUnlooper(0), source(true)), even);
    // The tool loops and the server unloops: continuous, one frame interval at each seam.
    EXPECT_EQ(steps_through(PtsUnlooper(PERIOD_US), source(false)), even);
    // Nobody unloops: the timestamps jump back at each seam.
    const auto steps = steps_through(PtsUnlooper(0), source(false));
    EXPECT_EQ(steps[24], -24 * FRAME_US);
    EXPECT_EQ(steps[49], -24 * FRAME_US);
}

TEST(CorvanePtsUnlooper, ASourceThatSkippedRepetitionsStillGoesForward) {
    PtsUnlooper unlooper(PERIOD_US);
    std::int64_t pts = 1'400'000 + 24 * FRAME_US;
    std::int64_t dts = pts;
    unlooper.apply(pts, dts);
    const std::int64_t last = pts;
    // Back by more than a period (a reconnect with a source that restarted its file twice).
    pts = dts = 1'400'000 - 2 * PERIOD_US;
    unlooper.apply(pts, dts);
    EXPECT_GT(pts, last);
    EXPECT_EQ((pts - (1'400'000 - 2 * PERIOD_US)) % PERIOD_US, 0);
}

TEST(CorvanePtsUnlooper, ThePeriodComesFromTheStreamingSettings) {
    using standin::unloop_period_us;
    const struct {
        std::map<std::string, std::string> settings;
        std::int64_t period;
    } cases[] = {
        {{{"zv_streaming.enableTimeCorrection", "0"},
          {"zv_streaming.unloopCameraPtsWithModulus", "10033334"}},
         10033334},
        {{{"zv_streaming.unloopCameraPtsWithModulus", "10033334"}}, 0},
        {{{"zv_streaming.enableTimeCorrection", "1"},
          {"zv_streaming.unloopCameraPtsWithModulus", "10033334"}},
         0},
        {{{"zv_streaming.enableTimeCorrection", "0"},
          {"zv_streaming.unloopCameraPtsWithModulus", "10s"}},
         0},
        {{{"zv_streaming.enableTimeCorrection", "0"},
          {"zv_streaming.unloopCameraPtsWithModulus", "-5"}},
         0},
        // Offsets of such a period would overflow within a few repetitions.
        {{{"zv_streaming.enableTimeCorrection", "0"},
          {"zv_streaming.unloopCameraPtsWithModulus", "9000000000000000000"}},
         0},
        {{{"other.unloopCameraPtsWithModulus", "5"}}, 0},
        {{}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unloop_period_us(c.settings), c.period);
    }
}

}  // namespace
