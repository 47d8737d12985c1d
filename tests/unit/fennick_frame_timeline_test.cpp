// fennick's timeline: which frame of the file plays when, and the timestamps it carries across
// the seam between two repetitions, with and without unlooping.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fennick/frame_timeline.h"

namespace {

using fennick::FrameTimeline;
using fennick::shift_90k_of;
using fennick::us_of_90k;

// The PTS (90 kHz) of play frame k for a file at `fps` whose first frame has PTS `first`.
std::int64_t played_pts(const FrameTimeline& timeline, std::int64_t k, std::int64_t first,
                        int fps) {
    const auto place = timeline.place(k);
    return first + (place.file_index * 90000 + fps / 2) / fps + place.shift_90k;
}

TEST(FennickFrameTimeline, UnloopedStepsStayOneFrameAcrossSeams) {
    struct Case {
        std::int64_t frames;
        int fps;
        std::int64_t step_90k;
        std::int64_t period_us;
    };
    // The two shipped files: 301 frames at 30 fps (10033334 us), 70 at 7 fps (10000000 us).
    for (const Case c : {Case{301, 30, 3000, 10033334}, Case{70, 7, 12857, 10000000}}) {
        SCOPED_TRACE(c.frames);
        const FrameTimeline timeline(c.frames, c.fps, true, c.period_us);
        for (std::int64_t seam = c.frames; seam <= 50 * c.frames; seam += c.frames) {
            const std::int64_t step = played_pts(timeline, seam, 126000, c.fps) -
                                      played_pts(timeline, seam - 1, 126000, c.fps);
            EXPECT_NEAR(step, c.step_90k, 1) << "at seam " << seam / c.frames;
        }
    }
}

TEST(FennickFrameTimeline, WithoutUnloopingTimestampsJumpBackAtTheSeam) {
    const FrameTimeline timeline(301, 30, false, 10033334);
    EXPECT_EQ(played_pts(timeline, 300, 126000, 30), 126000 + 300 * 3000);
    EXPECT_EQ(played_pts(timeline, 301, 126000, 30), 126000);
    EXPECT_EQ(timeline.place(301).repetition, 1);
    EXPECT_EQ(timeline.place(301).shift_90k, 0);
}

TEST(FennickFrameTimeline, ShiftRoundsHalfUpOverTheWholeShift) {
    EXPECT_EQ(shift_90k_of(0, 10033334), 0);
    EXPECT_EQ(shift_90k_of(1, 10033334), 903000);     // 903000.06
    EXPECT_EQ(shift_90k_of(1, 50), 5);                // 4.5 rounds up
    EXPECT_EQ(shift_90k_of(1, 49), 4);                // 4.41
    EXPECT_EQ(shift_90k_of(17, 10033334), 15351001);  // 15351001.02, not 17 * 903000
}

TEST(FennickFrameTimeline, DeadlinesAreAbsoluteFractionsOfASecond) {
    const FrameTimeline timeline(70, 7, false, 0);
    EXPECT_EQ(timeline.due_offset_ns(0), 0);
    EXPECT_EQ(timeline.due_offset_ns(1), 142857142);
    EXPECT_EQ(timeline.due_offset_ns(7), 1'000'000'000);
    // A day in, still exact whole seconds: no accumulated rounding.
    EXPECT_EQ(timeline.due_offset_ns(7 * 86400), 86400LL * 1'000'000'000);
}

TEST(FennickFrameTimeline, MicrosecondsOf90kRoundDown) {
    EXPECT_EQ(us_of_90k(0), 0);
    EXPECT_EQ(us_of_90k(3000), 33333);
    EXPECT_EQ(us_of_90k(126000), 1400000);
    EXPECT_EQ(us_of_90k(-1), -12);
}

}  // namespace
