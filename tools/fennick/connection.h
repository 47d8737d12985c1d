// One client of the cameras' HTTP port: it reads the request head (bounded in size and time),
// answers it, and then sends its stream's shared frames with non-blocking vectored writes. It
// keeps at most about 2 s of frames queued; beyond that it drops whole frames and resumes at the
// next key frame, which carries PAT and PMT (its own loss only).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "common/event_loop.h"
#include "common/socket_handle.h"
#include "fennick/connection_host.h"
#include "fennick/shared_frame.h"

namespace fennick {

class Connection : public toolkit::EventSource {
public:
    Connection(toolkit::OwnedSocket fd, std::uint64_t id, ConnectionHost& host,
               toolkit::EventLoop& loop, std::int64_t now_ns);

    toolkit::SocketHandle fd() const { return _fd.get(); }
    std::uint64_t id() const { return _id; }
    bool streaming() const { return _state == State::streaming; }
    StreamKind kind() const { return _kind; }
    bool head_overdue(std::int64_t now_ns, std::int64_t timeout_ns) const;
    std::uint64_t dropped_frames() const { return _dropped; }

    void on_events(std::uint32_t events) override;
    // A new frame of this connection's stream kind.
    void offer(const FramePtr& frame);
    // Answers `status` and closes.
    void refuse(int status);

    std::size_t subscriber_slot = 0;  // kept by the stream it is subscribed to

private:
    enum class State { reading_head, streaming, retired };

    void _read_head();
    void _discard_input();
    void _flush();
    void _retire();

    toolkit::OwnedSocket _fd;
    std::uint64_t _id;
    ConnectionHost& _host;
    toolkit::EventLoop& _loop;
    std::int64_t _accepted_ns;
    State _state = State::reading_head;
    std::string _received;
    int _camera = 0;
    std::string _mac;
    StreamKind _kind = StreamKind::primary;
    std::string _text;  // the reply head, sent before the first frame
    std::size_t _text_sent = 0;
    std::deque<FramePtr> _queue;
    std::size_t _front_sent = 0;  // bytes of the queue's first frame already sent
    std::size_t _max_queued = 0;
    bool _waiting_for_key = true;
    std::uint64_t _dropped = 0;
};

}  // namespace fennick
