/*
 * Serves one RTSP client with two coroutines on one socket: the reader parses requests and queues
 * replies, the writer sends replies and frames, so the two kinds of output never mix within a
 * packet. Frames come from the live stream or from a pump that paces the recording, and both enter
 * through the same bounded queue. The _wake timer serves as a signal: whoever queues something
 * cancels it, and the writer looks again. DESCRIBE remembers a stream, SETUP selects one and
 * creates the session id, and PLAY needs both that id and the selection. Closing sets a shared
 * flag and cancels the socket and timers, which ends the coroutines.
 */
#include "rtsp_connection.h"

#include "http_response.h"
#include "ids.h"
#include "log.h"
#include "session_description.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <random>

namespace standin {
namespace {

constexpr std::string_view PUBLIC_METHODS =
    "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN";
// How far a recorded frame may be off its due time, early or late, before archive_pump starts its
// pacing anew.
constexpr auto ARCHIVE_RESYNC = std::chrono::seconds(2);
// A client that sends requests but does not read the replies: the connection ends here.
constexpr std::size_t MAX_PENDING_REPLIES = 64;

std::uint32_t random32() {
    static std::mt19937 random{std::random_device{}()};
    return static_cast<std::uint32_t>(random());
}

// The headers argument must bring its own line ends, as the blank line follows it directly.
// Without a CSeq or a body, the matching header is left out.
std::string rtsp_reply(int status, const std::string& cseq, std::string_view headers,
                       std::string_view body) {
    std::string out = "RTSP/1.0 " + std::to_string(status) + " ";
    out += reason_phrase(status);
    out += "\r\n";
    if (!cseq.empty()) {
        out += "CSeq: " + cseq + "\r\n";
    }
    out += "Server: corvane\r\n";
    out += headers;
    if (!body.empty()) {
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    out += "\r\n";
    out += body;
    return out;
}

const char* kind_name(StreamKind kind) {
    return kind == StreamKind::primary ? "primary" : "secondary";
}

}  // namespace

RtspConnection::RtspConnection(RtspLink link, StreamServices services, RtspTimings timings,
                               FrameQueueLimits limits, std::uint64_t id)
    : _link(std::move(link)),
      _services(services),
      _timings(timings),
      _id(id),
      _frames(limits),
      _wake(_link.stream.get_executor()),
      _pump_timer(_link.stream.get_executor()),
      _numbering(static_cast<std::uint16_t>(random32())) {}

// Lasts as long as both loops. The completion handler of the write loop refers to locals of this
// coroutine, so it must not return before that handler has run.
asio::awaitable<void> RtspConnection::run() {
    _link.set_deadline(_timings.idle);
    // The write side runs beside the read side; each ends the other when it ends.
    bool writing = true;
    asio::steady_timer written(_link.stream.get_executor());
    asio::co_spawn(_link.stream.get_executor(), write_loop(), [&](const std::exception_ptr&) {
        writing = false;
        written.cancel();
    });
    co_await read_loop();
    // The flag, not the timer, tells that the writer is done: if it ended before the reader, there
    // is no wait at all, which matters since a cancel before the wait would wake nobody.
    while (writing) {
        co_await wait(written, Clock::time_point::max());
    }
    _closing = true;
    if (_subscribed) {
        // The live stream was given a raw pointer to this connection, so it must be taken back
        // before the connection can go away.
        _services.live.unsubscribe({_camera_id, _selection->kind}, this);
        _subscribed = false;
    }
    _pump_timer.cancel();
    if (_play_requested) {
        log_line(what() + " ended: " + std::to_string(_frames_sent) + " frames sent, " +
                 std::to_string(_frames.dropped()) + " lost");
    }
}

std::string RtspConnection::what() const {
    std::string text = "stream session " + std::to_string(_id);
    if (_selection) {
        text += " (camera " + _camera_id + " " + kind_name(_selection->kind) + ", " +
                (_selection->pos_ms ? "archive from " + std::to_string(*_selection->pos_ms)
                                    : std::string("live")) +
                ")";
    }
    return text;
}

// Sets the flag before waking anyone, so that each loop sees it when it resumes. Closing the
// socket makes pending reads and writes fail, and the cancelled timers release the write loop and
// the archive pump.
void RtspConnection::shut_down() {
    _closing = true;
    std::error_code ignored;
    _link.stream.lowest_layer().close(ignored);
    _wake.cancel();
    _pump_timer.cancel();
}

// Returns normally both on expiry and on cancellation, so callers must check their condition again
// afterwards. With time_point::max it waits until cancelled.
asio::awaitable<void> RtspConnection::wait(asio::steady_timer& timer, Clock::time_point until) {
    timer.expires_at(until);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> RtspConnection::read_loop() {
    // Bytes that arrived before this connection took over the link may already hold a request, so
    // they are parsed before the first read.
    _input.feed(_link.received);
    _link.received.clear();
    std::array<char, 16 * 1024> buffer{};
    bool final_reply = false;
    try {
        while (!_closing) {
            HttpRequest request;
            const auto state = _input.next(request);
            if (state == HttpRequestParser::State::complete) {
                _link.set_deadline(_timings.idle);
                handle(request);
                // handle runs without suspending, so the last reply is the one it just queued. One
                // marked close ends the reading, and later requests in the buffer are ignored.
                if (!_replies.empty() && _replies.back().close) {
                    final_reply = true;
                    break;
                }
                // Back to the parser before the next read, as one read may bring several requests.
                continue;
            }
            if (state == HttpRequestParser::State::failed) {
                log_line("refused RTSP request: " + _input.error_reason());
                reply({}, _input.error_status(), {}, {}, true);
                final_reply = true;
                break;
            }
            const std::size_t n =
                co_await _link.stream.async_read_some(asio::buffer(buffer), asio::use_awaitable);
            _input.feed(std::string_view(buffer.data(), n));
        }
    } catch (const std::system_error&) {
        // The peer left, or the listener closed the connection (idle).
    }
    // With a final reply queued, the write loop closes the connection once it is sent; closing
    // here would cut it off.
    if (!final_reply) {
        shut_down();
    }
}

asio::awaitable<void> RtspConnection::write_loop() {
    try {
        while (!_closing) {
            // Replies go ahead of frames, so a request is answered even while the frame queue is
            // full.
            if (!_replies.empty()) {
                Reply& next = _replies.front();
                if (next.play) {
                    // The PLAY reply is held back until a first frame is there to take its numbers
                    // from, or until the time for that is up. The wait may end early for another
                    // reason, hence the new round.
                    if (_frames.empty() && Clock::now() < next.wait_until) {
                        co_await wait(_wake, next.wait_until);
                        continue;
                    }
                    std::uint32_t rtptime = 0;
                    if (!_frames.empty()) {
                        // Takes over the stream's numbering, so the shared bytes can be sent
                        // without a copy until a frame is lost. If no frame came in time, the
                        // random start number stays and rtptime is 0.
                        _numbering.restart_at(_frames.front()->first_seq);
                        rtptime = _frames.front()->rtp_timestamp;
                    }
                    next.bytes = play_reply(next.cseq, _numbering.next_seq(), rtptime);
                }
                // Moved into a local and popped before the write: the buffer must outlive the
                // suspension, while the queue can change during it.
                const std::string bytes = std::move(next.bytes);
                const bool close = next.close;
                _replies.pop_front();
                co_await asio::async_write(_link.stream, asio::buffer(bytes), asio::use_awaitable);
                if (close) {
                    break;
                }
                continue;
            }
            if (_frames.empty()) {
                co_await wait(_wake, Clock::time_point::max());
                continue;
            }
            const SharedRtpFrame frame = _frames.pop();  // kept alive while it is written
            // May refer to the numbering's own buffer, which the next call overwrites; that call
            // comes only after this write has finished.
            const std::string& bytes = _numbering.bytes_for(*frame);
            co_await asio::async_write(_link.stream, asio::buffer(bytes), asio::use_awaitable);
            ++_frames_sent;
        }
    } catch (const std::system_error&) {
        // The connection broke or was closed.
    }
    // Reached however the loop ends. Closing the socket also ends a read that read_loop is still
    // waiting in.
    shut_down();
}

// Entry point for live and recorded frames alike. It never waits for the client: a full queue
// drops frames, and push tells how many.
void RtspConnection::offer(const SharedRtpFrame& frame) {
    if (_closing) {
        return;
    }
    const std::size_t lost = _frames.push(frame);
    if (lost > 0) {
        _lost_unlogged += lost;
        const auto now = Clock::now();
        // Losses are summed between log lines. If 3 are logged and 5 more follow within the
        // interval, these 5 are counted in the next line that a later loss triggers.
        if (now - _overflow_logged_at >= _timings.overflow_log_interval) {
            _overflow_logged_at = now;
            log_line(what() + ": the client does not keep up, lost " +
                     std::to_string(_lost_unlogged) + " frames up to the next key frame (" +
                     std::to_string(_frames.dropped()) + " in all)");
            _lost_unlogged = 0;
        }
    }
    _wake.cancel();
}

void RtspConnection::reply(const std::string& cseq, int status, std::string headers,
                           const std::string& body, bool close) {
    // Ends the connection instead of letting the queue grow; this reply is dropped with it.
    if (_replies.size() >= MAX_PENDING_REPLIES) {
        log_line(what() + ": the client does not read its replies; closing");
        shut_down();
        return;
    }
    Reply r;
    r.bytes = rtsp_reply(status, cseq, headers, body);
    r.close = close;
    _replies.push_back(std::move(r));
    _wake.cancel();
}

// Compares only the part before ';', so "ab12;timeout=60" matches the id "ab12". Before the first
// SETUP the id is empty and no request matches, not even one with an empty header.
bool RtspConnection::session_matches(const HttpRequest& request) const {
    const std::string* header = request.header("Session");
    if (!header || _session_id.empty()) {
        return false;
    }
    return std::string_view(*header).substr(0, header->find(';')) == _session_id;
}

void RtspConnection::handle(const HttpRequest& request) {
    const std::string* cseq_header = request.header("CSeq");
    const std::string cseq = cseq_header ? *cseq_header : std::string();
    // Checked for every request and before the method is looked at, so OPTIONS needs credentials
    // too. A 401 leaves the connection open for another try.
    if (!_services.authorizer.allows(request.header("Authorization"))) {
        reply(cseq, 401, "WWW-Authenticate: Basic realm=\"corvane\"\r\n");
        return;
    }
    const std::string& method = request.method;
    if (method == "OPTIONS") {
        reply(cseq, 200, "Public: " + std::string(PUBLIC_METHODS) + "\r\n");
    } else if (method == "DESCRIBE") {
        describe(request, cseq);
    } else if (method == "SETUP") {
        setup(request, cseq);
    } else if (method == "PLAY") {
        play(request, cseq);
    } else if (method == "GET_PARAMETER") {
        // A client may send this without a session to keep the connection alive, as read_loop
        // renews the deadline for each complete request. A session that is named must be the right
        // one.
        if (request.header("Session") && !session_matches(request)) {
            reply(cseq, 454);
        } else {
            reply(cseq, 200);
        }
    } else if (method == "TEARDOWN") {
        // Only marks the reply as the last one; the write loop closes after sending it, and run()
        // cleans up.
        reply(cseq, 200, {}, {}, true);
    } else {
        reply(cseq, 501);
    }
}

void RtspConnection::describe(const HttpRequest& request, const std::string& cseq) {
    const auto target = parse_stream_url(request.target);
    if (!target) {
        reply(cseq, 400);
        return;
    }
    const Camera* camera = _services.cameras.find(target->camera);
    if (!camera) {
        reply(cseq, 404);
        return;
    }
    ParameterSets sets;
    // For a recording, the sets come from its first frame at or after the position, as they may
    // differ from those of the live stream.
    if (target->pos_ms) {
        auto cursor = ArchiveCursor::open(_services.archive.stream_dirs(*camera, target->kind),
                                          *target->pos_ms);
        // Nothing recorded at or after pos yet: the session will wait for the recording to get
        // there, and the live stream tells what it will look like.
        if (const auto first = cursor ? cursor->next() : std::nullopt) {
            take_parameter_sets(first->data, sets);
        }
    }
    // Also reached when the recorded frame holds only one of the sets. Without live sets there is
    // nothing to describe, hence the 503.
    if (!sets.complete()) {
        const ParameterSets* live = _services.live.parameter_sets({camera->id, target->kind});
        if (!live) {
            reply(cseq, 503);
            return;
        }
        sets = *live;
    }
    // Stored only once the description succeeded; setup relies on it for track URLs without a
    // query.
    _described = target;
    reply(cseq, 200,
          "Content-Type: application/sdp\r\nContent-Base: " + content_base(request.target) + "\r\n",
          session_description(sets));
}

void RtspConnection::setup(const HttpRequest& request, const std::string& cseq) {
    const auto target = parse_stream_url(request.target);
    if (!target) {
        reply(cseq, 400);
        return;
    }
    const std::string* transport = request.header("Transport");
    if (!transport || transport->find("RTP/AVP/TCP") == std::string::npos ||
        transport->find("interleaved") == std::string::npos) {
        reply(cseq, 461);
        return;
    }
    // The selection is fixed once playing: the archive pump and the unsubscribe in run() still
    // read it.
    if (_play_requested) {
        reply(cseq, 455);
        return;
    }
    // If archive playback was described and SETUP then names the same camera without a query, the
    // described position and stream kind are used, not the defaults of the bare URL.
    StreamRequest selection = *target;
    // The track's URL built from Content-Base lacks the query: the described stream it is.
    if (!target->has_query && _described && _described->camera == target->camera) {
        selection = *_described;
    }
    const Camera* camera = _services.cameras.find(selection.camera);
    if (!camera) {
        reply(cseq, 404);
        return;
    }
    _selection = selection;
    // The id as the camera list has it, which later lookups and the live subscription use in place
    // of the URL's text.
    _camera_id = camera->id;
    _setup_url = request.target;
    // A repeated SETUP before PLAY replaces the selection but keeps the session id the client
    // already has.
    if (_session_id.empty()) {
        _session_id = random_hex(8);
    }
    // The channels are fixed whatever the client proposed, since the packetizer writes channel 0
    // into the shared bytes. The timeout is given in seconds: an idle count of 60000 gives 60.
    reply(cseq, 200,
          "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: " + _session_id +
              ";timeout=" + std::to_string(_timings.idle.count() / 1000) + "\r\n");
}

void RtspConnection::play(const HttpRequest& request, const std::string& cseq) {
    if (!session_matches(request)) {
        reply(cseq, 454);
        return;
    }
    if (!_selection) {
        reply(cseq, 455);
        return;
    }
    // A second PLAY is only acknowledged; starting again would add a second source of frames to
    // the same queue.
    if (_play_requested) {
        reply(cseq, 200, "Session: " + _session_id + "\r\nRange: npt=0.000-\r\n");
        return;
    }
    const Camera* camera = _services.cameras.find(_camera_id);
    if (!camera) {
        reply(cseq, 404);
        return;
    }
    if (_selection->pos_ms) {
        _archive_dirs = _services.archive.stream_dirs(*camera, _selection->kind);
        // The pump is given a shared pointer to the connection, which keeps it alive until the
        // pump has noticed _closing, even if run() has already returned.
        asio::co_spawn(_link.stream.get_executor(), archive_pump(shared_from_this()),
                       asio::detached);
    } else {
        _services.live.subscribe({_camera_id, _selection->kind}, this);
        _subscribed = true;
    }
    _play_requested = true;
    // Queued without bytes: write_loop builds the text when the reply's turn comes, as sequence
    // number and timestamp are not known yet.
    Reply r;
    r.play = true;
    r.cseq = cseq;
    r.wait_until = Clock::now() + _timings.first_frame;
    _replies.push_back(std::move(r));
    _wake.cancel();
    log_line(what() + " plays");
}

std::string RtspConnection::play_reply(const std::string& cseq, std::uint16_t seq,
                                       std::uint32_t rtptime) {
    return rtsp_reply(
        200, cseq,
        "Session: " + _session_id + "\r\nRange: npt=0.000-\r\nRTP-Info: url=" + _setup_url +
            ";seq=" + std::to_string(seq) + ";rtptime=" + std::to_string(rtptime) + "\r\n",
        {});
}

// Reads the recording at the pace of its timestamps and queues its frames like live ones.
asio::awaitable<void> RtspConnection::archive_pump(std::shared_ptr<RtspConnection> self) {
    // A packetizer per playback, with its own random SSRC and start number; write_loop aligns the
    // session to it at the PLAY reply.
    RtpPacketizer packetizer(random32(), static_cast<std::uint16_t>(random32()));
    bool anchored = false;
    Clock::time_point anchor{};
    std::int64_t anchor_pts = 0;
    while (!self->_closing) {
        // Opening is retried on each poll until the recording reaches the requested position. From
        // then on the same cursor is asked for more whenever it runs out.
        if (!self->_cursor) {
            self->_cursor = ArchiveCursor::open(self->_archive_dirs, *self->_selection->pos_ms);
        }
        std::optional<AccessUnit> unit =
            self->_cursor ? self->_cursor->next() : std::optional<AccessUnit>();
        if (!unit) {
            co_await wait(self->_pump_timer, Clock::now() + self->_timings.archive_poll);
            continue;
        }
        const SharedRtpFrame frame = packetizer.packetize(*unit);
        if (!frame) {
            continue;
        }
        const auto now = Clock::now();
        // Due time is the anchor plus the distance in the recording: with an anchor at 1000000 µs,
        // a frame at 1040000 is due 40 ms after the anchor's moment. Before the first anchor the
        // value means nothing and is replaced below.
        auto due = anchor + std::chrono::microseconds(unit->pts_us - anchor_pts);
        // The first frame, a gap in the recording or a jump of its timestamps: pace from here.
        if (!anchored || due < now - ARCHIVE_RESYNC || due > now + ARCHIVE_RESYNC) {
            anchored = true;
            anchor = now;
            anchor_pts = unit->pts_us;
            due = now;
        }
        // A frame that is late by less than the resync limit goes out at once, so a short delay is
        // caught up and doesn't shift all later frames.
        if (due > now) {
            co_await wait(self->_pump_timer, due);
        }
        // shut_down may have cut the wait short, so the flag is checked again before queueing.
        if (!self->_closing) {
            self->offer(frame);
        }
    }
}

}  // namespace standin
