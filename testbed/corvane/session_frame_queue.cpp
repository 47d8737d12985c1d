/*
 * Queues frames in one of two states, taking them or waiting for a key frame. An overflow empties
 * the queue; a key frame that fits then starts it afresh, while anything else is dropped too and
 * the wait begins.
 */
#include "session_frame_queue.h"

namespace standin {

std::size_t SessionFrameQueue::push(SharedRtpFrame frame) {
    if (_waiting_for_key && !frame->key) {
        if (_overflowed) {
            ++_dropped;
            return 1;
        }
        return 0;
    }
    _waiting_for_key = false;
    const bool too_long =
        !_frames.empty() && frame->pts_us - _frames.front()->pts_us > _limits.max_span_us;
    const bool too_big = _bytes + frame->bytes.size() > _limits.max_bytes;
    if (!too_long && !too_big) {
        _bytes += frame->bytes.size();
        _frames.push_back(std::move(frame));
        _overflowed = false;
        return 0;
    }
    std::size_t lost = _frames.size();
    _frames.clear();
    _bytes = 0;
    if (frame->key && frame->bytes.size() <= _limits.max_bytes) {
        _bytes = frame->bytes.size();
        _frames.push_back(std::move(frame));
        _overflowed = false;
    } else {
        // The new frame is lost as well: with 10 queued, the overflow returns 11.
        ++lost;
        _waiting_for_key = true;
        _overflowed = true;
    }
    _dropped += lost;
    return lost;
}

SharedRtpFrame SessionFrameQueue::pop() {
    // Requires a queue that is not empty.
    SharedRtpFrame frame = std::move(_frames.front());
    _frames.pop_front();
    _bytes -= frame->bytes.size();
    return frame;
}

}  // namespace standin
