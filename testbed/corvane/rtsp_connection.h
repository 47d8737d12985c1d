// One RTSP connection of the stream server and its one session. A read side takes requests (and
// drops the client's interleaved frames); a write side sends the replies and the media, one whole
// RTP frame at a time, so that replies never split a frame. Frames come from LiveStreams (shared by
// every session of a stream) or from the session's archive pump, through the session's bounded
// queue. The bytes a frame was packetized with go out as they are while the session's sequence
// numbers agree with them; after a loss, a patched copy keeps the session's numbering continuous.
#pragma once

#include "archive_cursor.h"
#include "rtsp_input.h"
#include "rtsp_server.h"
#include "rtsp_stream_url.h"
#include "session_frame_queue.h"

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace standin {

class RtspConnection final : public LiveSink, public std::enable_shared_from_this<RtspConnection> {
public:
    using Clock = std::chrono::steady_clock;

    RtspConnection(RtspLink link, StreamServices services, RtspTimings timings,
                   FrameQueueLimits limits, std::uint64_t id);

    // Serves the connection until the peer leaves, TEARDOWN, a bad request or the idle timeout.
    asio::awaitable<void> run();

    void offer(const SharedRtpFrame& frame) override;

private:
    struct Reply {
        std::string bytes;
        bool close = false;  // the connection ends once it is sent
        bool play = false;   // PLAY's reply: it names the first frame's sequence number and time
        std::string cseq;
        Clock::time_point wait_until{};
    };

    asio::awaitable<void> read_loop();
    asio::awaitable<void> write_loop();
    asio::awaitable<void> archive_pump(std::shared_ptr<RtspConnection> self);
    asio::awaitable<void> wait(asio::steady_timer& timer, Clock::time_point until);

    void handle(const HttpRequest& request);
    void reply(const std::string& cseq, int status, std::string headers = {},
               const std::string& body = {}, bool close = false);
    void describe(const HttpRequest& request, const std::string& cseq);
    void setup(const HttpRequest& request, const std::string& cseq);
    void play(const HttpRequest& request, const std::string& cseq);
    bool session_matches(const HttpRequest& request) const;
    std::string play_reply(const std::string& cseq, std::uint16_t seq, std::uint32_t rtptime);
    std::string what() const;
    void shut_down();

    RtspLink _link;
    StreamServices _services;
    RtspTimings _timings;
    std::uint64_t _id;
    RtspInput _input;
    std::deque<Reply> _replies;
    SessionFrameQueue _frames;
    asio::steady_timer _wake;  // the write side waits on it for replies or frames
    asio::steady_timer _pump_timer;
    bool _closing = false;

    std::optional<StreamRequest> _described;
    std::optional<StreamRequest> _selection;  // of SETUP
    std::string _camera_id;                   // braced
    std::string _setup_url;
    std::string _session_id;
    bool _play_requested = false;
    bool _subscribed = false;
    std::optional<ArchiveCursor> _cursor;
    std::vector<std::filesystem::path> _archive_dirs;  // where the pump looks for `pos`

    SessionNumbering _numbering;
    std::uint64_t _frames_sent = 0;
    std::uint64_t _lost_unlogged = 0;
    Clock::time_point _overflow_logged_at{};
};

}  // namespace standin
