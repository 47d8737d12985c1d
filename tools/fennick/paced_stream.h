// One stream kind (primary or secondary) of all cameras: plays its file in a loop on one
// timeline, frame k due at start + k / fps (absolute deadlines on the monotonic clock). Each due
// frame is packetized once and offered to every subscribed connection.
#pragma once

#include <cstdint>
#include <vector>

#include "common/event_loop.h"
#include "common/timer.h"
#include "fennick/connection.h"
#include "fennick/frame_timeline.h"
#include "fennick/media_file.h"
#include "fennick/ts_packetizer.h"

namespace fennick {

// How much a connection may keep queued before it drops frames.
constexpr int QUEUE_SECONDS = 2;

class PacedStream {
public:
    PacedStream(toolkit::EventLoop& loop, const MediaFile& file, int fps, bool unloop,
                std::int64_t period_us, std::int64_t start_ns);
    PacedStream(const PacedStream&) = delete;
    PacedStream& operator=(const PacedStream&) = delete;

    void subscribe(Connection& connection);
    void unsubscribe(Connection& connection);
    std::size_t max_queued_frames() const;

private:
    void _tick();
    FramePtr _frame(std::int64_t k);

    const MediaFile& _file;
    int _fps;
    FrameTimeline _timeline;
    std::int64_t _start_ns;
    std::int64_t _next = 0;  // the next frame to send
    TsPacketizer _packetizer;
    std::vector<Connection*> _subscribers;
    toolkit::Timer _timer;
};

}  // namespace fennick
