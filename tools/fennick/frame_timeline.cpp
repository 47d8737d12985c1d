#include "fennick/frame_timeline.h"

namespace fennick {

FrameTimeline::FrameTimeline(std::int64_t frame_count, int fps, bool unloop, std::int64_t period_us)
    : _frame_count(frame_count), _fps(fps), _unloop(unloop), _period_us(period_us) {}

FramePlace FrameTimeline::place(std::int64_t k) const {
    FramePlace place;
    place.file_index = k % _frame_count;
    place.repetition = k / _frame_count;
    place.shift_90k = _unloop ? shift_90k_of(place.repetition, _period_us) : 0;
    return place;
}

std::int64_t FrameTimeline::due_offset_ns(std::int64_t k) const {
    // Whole seconds apart so that k * 1e9 cannot overflow over any realistic run.
    return k / _fps * 1'000'000'000 + k % _fps * 1'000'000'000 / _fps;
}

std::int64_t shift_90k_of(std::int64_t repetition, std::int64_t period_us) {
    // Rounded once for the whole shift so that long runs do not drift from r * period.
    return (repetition * period_us * 9 + 50) / 100;
}

std::int64_t us_of_90k(std::int64_t ticks) {
    const std::int64_t scaled = ticks * 100;
    return scaled >= 0 ? scaled / 9 : -((-scaled + 8) / 9);
}

}  // namespace fennick
