// The stream server: RTSP 1.0 connections handed over by the TLS listener. Each connection carries
// at most one session (one H.264 track): OPTIONS, DESCRIBE, SETUP (RTP interleaved on the
// connection only), PLAY, GET_PARAMETER (keep-alive) and TEARDOWN, every request authorized with
// the API's session token or the API user's credentials. A session plays a camera's live stream
// (fanned out from the ingest by LiveStreams) or, with "pos", its recording from there at
// real-time pace. Media leaves through the session's own bounded queue (SessionFrameQueue).
#pragma once

#include "archive_writer.h"
#include "camera_registry.h"
#include "live_streams.h"
#include "rtsp_authorizer.h"
#include "session_frame_queue.h"
#include "tls_listener.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace standin {

struct RtspTimings {
    std::chrono::milliseconds idle{60'000};          // without any request, a session ends
    std::chrono::milliseconds first_frame{5'000};    // PLAY's reply waits this long for a frame
    std::chrono::milliseconds archive_poll{100};     // re-reading a recording at its end
    std::chrono::seconds overflow_log_interval{10};  // per session
};

struct StreamServices {
    const CameraRegistry& cameras;
    const ArchiveWriter& archive;
    LiveStreams& live;
    RtspAuthorizer& authorizer;
};

class RtspServer {
public:
    explicit RtspServer(StreamServices services, RtspTimings timings = {},
                        FrameQueueLimits queue_limits = {})
        : _services(services), _timings(timings), _queue_limits(queue_limits) {}

    asio::awaitable<void> serve(RtspLink link);

    std::size_t connections() const { return _connections; }

private:
    StreamServices _services;
    RtspTimings _timings;
    FrameQueueLimits _queue_limits;
    std::size_t _connections = 0;
    std::uint64_t _next_id = 1;
};

}  // namespace standin
