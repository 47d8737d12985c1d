// A streaming session's bounded queue (testbed/corvane/session_frame_queue): it starts at a key
// frame, and when it overflows (in time spanned or in bytes) it loses whole frames up to the next
// key frame.
#include "session_frame_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using standin::SessionFrameQueue;

standin::SharedRtpFrame frame(std::int64_t pts_us, bool key, std::size_t bytes = 100) {
    auto f = std::make_shared<standin::RtpFrame>();
    f->pts_us = pts_us;
    f->key = key;
    f->bytes.assign(bytes, 'x');
    return f;
}

std::vector<std::int64_t> drain(SessionFrameQueue& queue) {
    std::vector<std::int64_t> out;
    while (!queue.empty()) {
        out.push_back(queue.pop()->pts_us);
    }
    return out;
}

TEST(CorvaneSessionFrameQueue, StartsAtAKeyFrame) {
    SessionFrameQueue queue;
    EXPECT_EQ(queue.push(frame(0, false)), 0u);
    EXPECT_EQ(queue.push(frame(1, true)), 0u);
    EXPECT_EQ(queue.push(frame(2, false)), 0u);
    EXPECT_EQ(drain(queue), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(queue.dropped(), 0u);
}

TEST(CorvaneSessionFrameQueue, OverflowLosesWholeFramesUpToTheNextKeyFrame) {
    // Frames 100 ms apart with a key frame every 10; nothing is taken out: after 2 s the queue
    // overflows, and the next frame it keeps is the next key frame.
    SessionFrameQueue queue({.max_span_us = 2'000'000, .max_bytes = 1 << 20});
    std::size_t lost = 0;
    for (int i = 0; i <= 25; ++i) {
        lost += queue.push(frame(i * 100'000, i % 10 == 0));
    }
    // 0..20 queued (2 s), 21 overflows: 0..21 lost, 22..25 skipped up to key frame 30.
    EXPECT_EQ(lost, 26u);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.push(frame(2'600'000, false)), 1u);
    EXPECT_EQ(queue.push(frame(3'000'000, true)), 0u);
    EXPECT_EQ(queue.push(frame(3'100'000, false)), 0u);
    EXPECT_EQ(drain(queue), (std::vector<std::int64_t>{3'000'000, 3'100'000}));
    EXPECT_EQ(queue.dropped(), 27u);
}

TEST(CorvaneSessionFrameQueue, AKeyFrameThatOverflowsReplacesTheQueue) {
    SessionFrameQueue queue({.max_span_us = 10'000'000, .max_bytes = 1000});
    queue.push(frame(0, true, 400));
    queue.push(frame(1, false, 400));
    EXPECT_EQ(queue.bytes(), 800u);
    EXPECT_EQ(queue.push(frame(2, true, 400)), 2u) << "over the byte cap";
    EXPECT_EQ(drain(queue), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(queue.bytes(), 0u);
}

}  // namespace
