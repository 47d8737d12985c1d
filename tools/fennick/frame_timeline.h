// One stream kind's timeline: frame k of the endless play (k = 0, 1, ...) is frame k mod n of the
// file in repetition k / n, due at start + k / fps on the monotonic clock, with the file's own
// timestamps, which with unlooping are shifted by the repetition times the file's period.
#pragma once

#include <cstdint>

namespace fennick {

struct FramePlace {
    std::int64_t file_index = 0;  // which access unit of the file
    std::int64_t repetition = 0;
    std::int64_t shift_90k = 0;  // added to the file's PTS and DTS
};

class FrameTimeline {
public:
    // frame_count >= 1, fps >= 1; period_us is used only with `unloop`.
    FrameTimeline(std::int64_t frame_count, int fps, bool unloop, std::int64_t period_us);

    FramePlace place(std::int64_t k) const;

    // Nanoseconds from the start to frame k's due time (rounded down).
    std::int64_t due_offset_ns(std::int64_t k) const;

private:
    std::int64_t _frame_count;
    int _fps;
    bool _unloop;
    std::int64_t _period_us;
};

// period_us in 90 kHz ticks, rounded half up: period_us * 9 / 100.
std::int64_t shift_90k_of(std::int64_t repetition, std::int64_t period_us);

// A 90 kHz timestamp in microseconds, rounded down (what the frame log shows).
std::int64_t us_of_90k(std::int64_t ticks);

}  // namespace fennick
