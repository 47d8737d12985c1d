// Pulls the streams of every camera whose url is "tcp://HOST:4985/MAC" (found by discovery or
// saved through the API) for as long as the camera is known, and gives the frames, unlooped when
// the settings ask for it, to the archive. A camera is "Online" while frames arrive and goes
// "Offline" a few seconds after its last frame (cameras with other urls keep the status they
// were saved with). The frames are also fanned out live to the stream sessions.
#pragma once

#include "archive_writer.h"
#include "camera_registry.h"
#include "camera_url.h"
#include "live_streams.h"
#include "pts_unlooper.h"
#include "stream_puller.h"

#include <asio/io_context.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace standin {

struct IngestTimings {
    std::chrono::milliseconds offline_after{3000};
    PullTimings pull;
};

class CameraIngest {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t MAX_CAMERAS = 4096;  // discovery adds no more than this

    // Every pulled camera starts Offline: no frame has arrived yet.
    CameraIngest(asio::io_context& io, CameraRegistry& cameras, ArchiveWriter& archive,
                 std::int64_t unloop_period_us, IngestTimings timings = {});
    ~CameraIngest();

    // Starts pulling new cameras and stops pulling removed (or re-addressed) ones; their statuses
    // follow.
    void sync();

    // Turns cameras whose frames stopped Offline, and those that receive again Online.
    void update_statuses(Clock::time_point now);

    // Cameras that answered a discovery probe: each is added (or kept) and pulled.
    void discovered(const std::vector<CameraEndpoint>& endpoints);

    void stop();

    // Every frame goes to these live streams too, with the timestamps it is recorded with.
    void publish_to(LiveStreams& live) { _live = &live; }

    std::size_t pulled_count() const { return _pulled.size(); }

private:
    struct Pulled {
        std::string url;
        std::shared_ptr<StreamPuller> streams[2];
        PtsUnlooper unloopers[2];
        Clock::time_point last_frame{};
        bool live = false;
    };

    void on_frame(const std::string& camera_id, StreamKind kind, AccessUnit&& unit);

    asio::io_context& _io;
    CameraRegistry& _cameras;
    ArchiveWriter& _archive;
    LiveStreams* _live = nullptr;
    std::int64_t _unloop_period_us;
    IngestTimings _timings;
    std::map<std::string, Pulled> _pulled;  // by camera id
    Clock::time_point _full_logged_at{};
};

}  // namespace standin
