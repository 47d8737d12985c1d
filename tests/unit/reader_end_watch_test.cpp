// How often the measurement asks whether the stream reader has ended.
#include "quarvel/loadtest/reader_end_watch.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

using namespace std::chrono_literals;

TEST(ReaderEndWatch, AsksFirstThenOncePerPeriodOfReadsAndAtOnceWhenTold) {
    int questions = 0;
    bool ended = false;
    ReaderEndWatch watch(
        [&] {
            ++questions;
            return ended;
        },
        200ms);
    const auto t0 = ReaderEndWatch::Clock::time_point{} + 1h;
    struct Step {
        std::chrono::milliseconds read_at;
        int questions_after;
    };
    // The first frame is always preceded by a question, whatever the time.
    for (auto [read_at, questions_after] :
         {Step{0ms, 1}, Step{0ms, 1}, Step{150ms, 1}, Step{199ms, 1}, Step{200ms, 2},
          Step{350ms, 2}, Step{1000ms, 3}, Step{1001ms, 3}}) {
        EXPECT_FALSE(watch.ended_by(t0 + read_at));
        EXPECT_EQ(questions, questions_after) << "read at " << read_at.count() << " ms";
    }
    // Asked directly, it asks; the next period counts from there.
    EXPECT_FALSE(watch.ended());
    EXPECT_EQ(questions, 4);
    ended = true;
    EXPECT_FALSE(watch.ended_by(t0 + 1100ms));
    EXPECT_TRUE(watch.ended_by(t0 + 1201ms));
    EXPECT_TRUE(watch.ended());
}

}  // namespace
}  // namespace quarvel
