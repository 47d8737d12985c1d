/*
 * Carries one client through three states: reading the request head, streaming, retired. Socket
 * events drive the reading and resume blocked writes, while the host offers frames that are queued
 * and flushed at once. Errors, hang-ups and refusals end in _retire, after which further events
 * and frames are ignored. The connection does not delete itself; it tells its host, which removes
 * it later.
 */
#include "fennick/connection.h"

#include <array>

#include "common/monotonic_clock.h"
#include "common/sockets.h"
#include "fennick/camera_ids.h"
#include "fennick/http_reply.h"

namespace fennick {

namespace {
constexpr std::size_t MAX_IOVECS = 64;
}

Connection::Connection(toolkit::OwnedSocket fd, std::uint64_t id, ConnectionHost& host,
                       toolkit::EventLoop& loop, std::int64_t now_ns)
    : _fd(std::move(fd)), _id(id), _host(host), _loop(loop), _accepted_ns(now_ns) {}

// Only the wait for the head is timed; a streaming client is not overdue, however slowly it reads.
bool Connection::head_overdue(std::int64_t now_ns, std::int64_t timeout_ns) const {
    return _state == State::reading_head && now_ns - _accepted_ns >= timeout_ns;
}

// Events of the same batch can still arrive after _retire, hence the first check. The state is
// tested again before the flush because handling the input may have started the stream or retired
// the connection.
void Connection::on_events(std::uint32_t events) {
    if (_state == State::retired) {
        return;
    }
    if (events & (toolkit::EVENT_ERROR | toolkit::EVENT_HUNG_UP)) {
        _retire();
        return;
    }
    if (events & (toolkit::EVENT_READABLE | toolkit::EVENT_PEER_CLOSED)) {
        if (_state == State::reading_head) {
            _read_head();
        } else {
            _discard_input();
        }
    }
    if (_state == State::streaming && (events & toolkit::EVENT_WRITABLE)) {
        _flush();
    }
}

void Connection::_read_head() {
    std::array<char, 4096> chunk{};
    while (_state == State::reading_head) {
        // Never more than one byte over the limit: that is enough to tell it is too long.
        const std::size_t room = MAX_REQUEST_HEAD_BYTES + 1 - _received.size();
        const auto n = ::recv(_fd.get(), chunk.data(), std::min(room, chunk.size()), 0);
        if (n < 0 && toolkit::interrupted(toolkit::last_socket_error())) {
            continue;
        }
        if (n < 0 && toolkit::would_block(toolkit::last_socket_error())) {
            return;
        }
        if (n <= 0) {
            _retire();  // gone before asking for anything
            return;
        }
        _received.append(chunk.data(), static_cast<std::size_t>(n));
        // The whole head received so far is parsed again after each chunk, until it yields a
        // stream or an error. Either outcome leaves reading_head, which ends the loop.
        const StreamRequest request =
            parse_stream_request(_received, _host.camera_count(), _host.has_secondary());
        if (request.outcome == StreamRequest::Outcome::error) {
            refuse(request.status);
        } else if (request.outcome == StreamRequest::Outcome::stream) {
            _received = std::string();
            if (request.head_only) {
                const std::string head = stream_reply_head();
                ::send(_fd.get(), head.data(), head.size(), toolkit::SEND_NOW);
                _retire();
                return;
            }
            _camera = request.camera;
            _mac = camera_mac(_camera);
            _kind = request.kind;
            _text = stream_reply_head();
            // Must be set before subscribe and _flush: offer ignores frames and _flush sends
            // nothing in another state. The first flush sends the reply head without waiting for a
            // frame.
            _state = State::streaming;
            _max_queued = _host.subscribe(*this, _kind);
            _flush();
        }
    }
}

// Input after the request is read only to empty the socket and to notice its end. A client that
// closes just its sending side is retired too, since recv then returns 0.
void Connection::_discard_input() {
    std::array<char, 4096> chunk{};
    while (true) {
        const auto n = ::recv(_fd.get(), chunk.data(), chunk.size(), 0);
        if (n < 0 && toolkit::interrupted(toolkit::last_socket_error())) {
            continue;
        }
        if (n < 0 && toolkit::would_block(toolkit::last_socket_error())) {
            return;
        }
        if (n <= 0) {
            _retire();
            return;
        }
    }
}

void Connection::refuse(int status) {
    const std::string reply = error_reply(status);
    ::send(_fd.get(), reply.data(), reply.size(), toolkit::SEND_NOW);
    ::shutdown(_fd.get(), toolkit::SHUT_SENDING);
    _retire();
}

// A new client gets nothing until the first key frame, as _waiting_for_key starts true. With a
// limit of 50, a full queue and a partly sent front, an arriving non-key frame leaves 1 queued and
// adds 49 + 1 to _dropped. Frames skipped while waiting for the key are not counted.
void Connection::offer(const FramePtr& frame) {
    if (_state != State::streaming) {
        return;
    }
    if (_waiting_for_key && !frame->key) {
        return;
    }
    if (_queue.size() >= _max_queued) {
        // Keep a partly sent frame, so the stream stays whole packets; drop the rest.
        const std::size_t keep = _front_sent > 0 ? 1 : 0;
        // _front_sent is above 0 only while the queue has a front, so this does not go below zero.
        _dropped += _queue.size() - keep;
        _queue.resize(keep);
        _waiting_for_key = true;
        if (!frame->key) {
            ++_dropped;
            return;
        }
    }
    _waiting_for_key = false;
    _queue.push_back(frame);
    _flush();
}

// Sends until nothing is left or the socket would block, gathering the rest of the reply head and
// the queued frames into one call. Frames beyond MAX_IOVECS wait for the next round.
void Connection::_flush() {
    while (_state == State::streaming && (_text_sent < _text.size() || !_queue.empty())) {
        std::array<toolkit::OutBuffer, MAX_IOVECS> vectors{};
        std::size_t count = 0;
        if (_text_sent < _text.size()) {
            vectors[count++] =
                toolkit::out_buffer(_text.data() + _text_sent, _text.size() - _text_sent);
        }
        for (std::size_t i = 0; i < _queue.size() && count < MAX_IOVECS; ++i) {
            const auto& ts = _queue[i]->ts;
            const std::size_t skip = i == 0 ? _front_sent : 0;
            vectors[count++] = toolkit::out_buffer(ts.data() + skip, ts.size() - skip);
        }
        const long sent = toolkit::send_gathered(_fd.get(), vectors.data(), count);
        if (sent < 0) {
            const int error = toolkit::last_socket_error();
            if (toolkit::interrupted(error)) {
                continue;
            }
            if (toolkit::would_block(error)) {
                _loop.rearm_writable(_fd.get());  // the writable edge resumes it
            } else {
                _retire();
            }
            return;
        }
        // Bytes are credited in the order they were gathered. With 100 bytes of head and two
        // frames of 1000, a send of 1300 finishes the head and the first frame and leaves
        // _front_sent at 200 for the second.
        auto left = static_cast<std::size_t>(sent);
        const std::size_t text_part = std::min(left, _text.size() - _text_sent);
        _text_sent += text_part;
        left -= text_part;
        const std::int64_t now_us = toolkit::monotonic_ns() / 1000;
        while (left > 0 && !_queue.empty()) {
            const SharedFrame& front = *_queue.front();
            const std::size_t rest = front.ts.size() - _front_sent;
            if (left < rest) {
                _front_sent += left;
                break;
            }
            left -= rest;
            // A frame is logged once its last byte is handed to the socket, and before pop_front,
            // because `front` refers to the queue's frame.
            _host.frame_log().add({now_us, front.due_us, _mac, _kind == StreamKind::secondary,
                                   front.pts_us, front.key, _id});
            _queue.pop_front();
            _front_sent = 0;
        }
    }
}

// The state changes before the host is told, so a nested or repeated call returns at once and the
// host hears of it once. Clearing the queue lets go of the shared frames; the socket stays in _fd.
void Connection::_retire() {
    if (_state == State::retired) {
        return;
    }
    _state = State::retired;
    _queue.clear();
    _host.retire(*this);
}

}  // namespace fennick
