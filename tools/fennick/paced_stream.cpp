/*
 * Sends a looped file on schedule: a one-shot timer fires at the deadline of frame `_next`, the
 * tick builds and offers what is due, then arms the timer for the frame after. Deadlines come from
 * the start time and the timeline, not from the last wake-up, so delays do not add up. Subscribers
 * are borrowed pointers and must be unsubscribed before they are destroyed.
 */
#include "fennick/paced_stream.h"

#include <cstdio>

#include "common/monotonic_clock.h"

namespace fennick {

namespace {
// A loop that fell this far behind (a stopped process) skips ahead rather than bursting.
constexpr std::int64_t MAX_LATENESS_NS = 1'000'000'000;
}  // namespace

PacedStream::PacedStream(toolkit::EventLoop& loop, const MediaFile& file, int fps, bool unloop,
                         std::int64_t period_us, std::int64_t start_ns)
    : _file(file),
      _fps(fps),
      _timeline(static_cast<std::int64_t>(file.units.size()), fps, unloop, period_us),
      _start_ns(start_ns),
      _timer(loop, [this] { _tick(); }) {
    _timer.fire_at(_start_ns);
}

void PacedStream::subscribe(Connection& connection) {
    connection.subscriber_slot = _subscribers.size();
    _subscribers.push_back(&connection);
}

void PacedStream::unsubscribe(Connection& connection) {
    const std::size_t slot = connection.subscriber_slot;
    // The slot of a connection that is not subscribed may be out of range or belong to another, so
    // both are checked before the last subscriber moves into the gap.
    if (slot >= _subscribers.size() || _subscribers[slot] != &connection) {
        return;
    }
    _subscribers[slot] = _subscribers.back();
    _subscribers[slot]->subscriber_slot = slot;
    _subscribers.pop_back();
}

std::size_t PacedStream::max_queued_frames() const {
    // 50 frames at 25 fps; at 1 fps the product 2 is raised to 4.
    return static_cast<std::size_t>(std::max(QUEUE_SECONDS * _fps, 4));
}

FramePtr PacedStream::_frame(std::int64_t k) {
    const FramePlace place = _timeline.place(k);
    const AccessUnit& unit = _file.units[static_cast<std::size_t>(place.file_index)];
    auto frame = std::make_shared<SharedFrame>();
    frame->due_us = (_start_ns + _timeline.due_offset_ns(k)) / 1000;
    frame->pts_us = us_of_90k(unit.pts_90k + place.shift_90k);
    frame->key = unit.key;
    TsFrame ts;
    ts.annex_b = unit.data;
    ts.pts_90k = unit.pts_90k + place.shift_90k;
    ts.dts_90k = unit.dts_90k + place.shift_90k;
    ts.key = unit.key;
    // Set when the file restarts with its timestamps unshifted, so they jump back; with a shift no
    // flag is set.
    ts.discontinuity = place.file_index == 0 && place.repetition > 0 && place.shift_90k == 0;
    _packetizer.packetize(ts, frame->ts);
    return frame;
}

void PacedStream::_tick() {
    const std::int64_t now = toolkit::monotonic_ns();
    if (now - (_start_ns + _timeline.due_offset_ns(_next)) > MAX_LATENESS_NS) {
        const std::int64_t behind = _next;
        // Stops at the newest frame already due, which is still sent: at 25 fps, 3.01 s after the
        // deadline of frame 100, `_next` becomes 175.
        while (_start_ns + _timeline.due_offset_ns(_next + 1) <= now) {
            ++_next;
        }
        std::fprintf(stderr, "fennick: fell behind; skipped %lld frame(s)\n",
                     static_cast<long long>(_next - behind));
    }
    while (_start_ns + _timeline.due_offset_ns(_next) <= now) {
        // Without subscribers nothing is packetized, but the count still moves on.
        if (!_subscribers.empty()) {
            const FramePtr frame = _frame(_next);
            // By index: a connection that fails while being offered only retires (goes later).
            for (std::size_t i = 0; i < _subscribers.size(); ++i) {
                _subscribers[i]->offer(frame);
            }
        }
        ++_next;
    }
    _timer.fire_at(_start_ns + _timeline.due_offset_ns(_next));
}

}  // namespace fennick
