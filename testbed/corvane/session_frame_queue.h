// The frames waiting to be sent to one streaming session. It is bounded by the time its frames span
// and by bytes: a session that cannot keep up loses whole frames, from what is queued up to the
// next key frame, so that what it does get still decodes. A new session starts at a key frame.
#pragma once

#include "rtp_packetizer.h"

#include <cstdint>
#include <deque>

namespace standin {

struct FrameQueueLimits {
    std::int64_t max_span_us = 2'000'000;
    std::size_t max_bytes = 8u << 20;
};

class SessionFrameQueue {
public:
    explicit SessionFrameQueue(FrameQueueLimits limits = {}) : _limits(limits) {}

    // Queues a frame; returns how many frames an overflow cost (queued ones and this one), 0 when
    // there was none. Frames before the first key frame are skipped without counting.
    std::size_t push(SharedRtpFrame frame);

    bool empty() const { return _frames.empty(); }
    const SharedRtpFrame& front() const { return _frames.front(); }
    SharedRtpFrame pop();

    std::size_t bytes() const { return _bytes; }
    // Frames lost to overflows so far; the skipped frames up to the next key frame included.
    std::uint64_t dropped() const { return _dropped; }

private:
    FrameQueueLimits _limits;
    std::deque<SharedRtpFrame> _frames;
    std::size_t _bytes = 0;
    bool _waiting_for_key = true;
    bool _overflowed = false;  // waiting for a key frame because of an overflow
    std::uint64_t _dropped = 0;
};

}  // namespace standin
