// One RTSP session per URL: connect (TLS for rtsps://), OPTIONS, DESCRIBE, SETUP with
// interleaved RTP over the same connection, PLAY, then media with GET_PARAMETER keep-alives.
// Every problem becomes one warning line; the session then stays failed or, unless restarts are
// disabled, connects again after a pause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/event_loop.h"
#include "common/sockets.h"
#include "dorvik/h264_depacketizer.h"
#include "dorvik/output_lines.h"
#include "dorvik/rtsp_reply.h"
#include "dorvik/stream_socket.h"
#include "dorvik/stream_url.h"
#include "dorvik/timestamp_unwrapper.h"

namespace dorvik {

// What every session shares.
struct SessionContext {
    toolkit::EventLoop& loop;
    const TlsContext& tls;
    OutputLines& output;
    std::string authorization;  // the Authorization header's value; empty: none is sent
    bool timestamps = false;
    bool restart = true;
    std::uint64_t bytes_read = 0;
};

class Session : public toolkit::EventSource {
public:
    // `connect_host` is where to connect (the URL's host unless overridden).
    Session(SessionContext& context, std::string url, const std::string& connect_host);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start(std::int64_t now_ns);
    // Deadlines, keep-alives and restarts; called often from the loop's housekeeping.
    void tick(std::int64_t now_ns);
    void on_events(std::uint32_t events) override;

    bool working() const { return _state == State::playing; }
    bool failed() const { return _state == State::failed || _state == State::waiting; }

private:
    enum class State { waiting, connecting, handshaking, requesting, playing, failed };

    void _connect(std::int64_t now_ns);
    void _continue_handshake(std::int64_t now_ns);
    void _read();
    void _process_input();
    void _handle_reply(const RtspReply& reply);
    void _handle_media(int channel, std::string_view packet);
    void _send(const char* method, const std::string& url, const std::string& headers = {});
    void _flush();
    void _watch();
    void _fail(const std::string& reason);

    SessionContext& _context;
    std::string _url;
    std::optional<StreamUrl> _parsed;
    std::optional<sockaddr_in> _address;
    std::string _resolve_error;

    State _state = State::waiting;
    StreamSocket _socket;
    std::uint32_t _watched = 0;      // the epoll events registered; 0: not registered
    bool _read_wants_write = false;  // TLS needs to send before it can go on receiving
    std::string _in;
    std::string _out;

    std::int64_t _deadline_ns = 0;  // of the connect, handshake or awaited reply
    std::int64_t _restart_at_ns = 0;
    std::int64_t _backoff_ns = 0;
    std::int64_t _next_keepalive_ns = 0;
    std::int64_t _last_media_ns = 0;

    std::uint32_t _cseq = 0;
    const char* _awaiting = nullptr;  // the method whose reply is due; nullptr: none
    std::string _setup_url;
    std::string _session_url;  // of PLAY and GET_PARAMETER
    std::string _session_id;
    std::int64_t _keepalive_every_ns = 0;
    int _rtp_channel = 0;

    std::optional<std::uint32_t> _ssrc;
    std::optional<std::uint16_t> _last_sequence;
    H264Depacketizer _depacketizer;
    TimestampUnwrapper _unwrapper;
};

}  // namespace dorvik
