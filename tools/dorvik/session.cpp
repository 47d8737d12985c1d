/*
 * Drives one RTSP session as a state machine on a shared event loop. Socket events go through
 * on_events to the connect, the handshake or _read; received bytes gather in _in, _process_input
 * splits them, and the items end in _handle_reply, which sends the next request, or in
 * _handle_media, which turns RTP packets into frame timestamps. What depends on time alone is left
 * to tick. At most one request is outstanding. Since _fail closes the socket from deep inside
 * these calls, code that goes on after one of them checks _socket.open() first.
 */
#include "dorvik/session.h"

#ifndef _WIN32
#include <netdb.h>
#endif

#include <algorithm>
#include <cstring>

#include "common/monotonic_clock.h"
#include "common/numbers.h"
#include "common/sockets.h"
#include "dorvik/connection_input.h"
#include "dorvik/rtp_packet.h"
#include "dorvik/sdp.h"

namespace dorvik {

namespace {

constexpr std::int64_t SECOND_NS = 1'000'000'000;
constexpr std::int64_t CONNECT_TIMEOUT_NS = 10 * SECOND_NS;
constexpr std::int64_t REPLY_TIMEOUT_NS = 10 * SECOND_NS;
// A playing session without media for this long is taken as stalled.
constexpr std::int64_t MEDIA_TIMEOUT_NS = 10 * SECOND_NS;
constexpr std::int64_t FIRST_BACKOFF_NS = SECOND_NS;
constexpr std::int64_t MAX_BACKOFF_NS = 10 * SECOND_NS;
constexpr std::int64_t DEFAULT_SESSION_TIMEOUT_S = 60;
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;
// Reads per readiness event before the other sessions get their turn.
constexpr std::size_t MAX_BYTES_PER_EVENT = 1024 * 1024;
// Asks for RTP on channel 0 and RTCP on channel 1 of the RTSP connection itself; the server may
// answer with other numbers, which _interleaved_channel picks up.
constexpr char TRANSPORT[] = "RTP/AVP/TCP;unicast;interleaved=0-1";

std::optional<sockaddr_in> _resolve(const std::string& host, std::uint16_t port,
                                    std::string& error) {
    addrinfo hints{};
    // IPv4 only, which is what lets the result be copied into a sockaddr_in below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0 || found == nullptr) {
        error = "cannot resolve '" + host + "': " + ::gai_strerror(status);
        return std::nullopt;
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    address.sin_port = htons(port);
    return address;
}

// "12345678;timeout=60" -> the id, and the timeout when given.
std::string _parse_session(std::string_view header, std::int64_t& timeout_s) {
    // The search for the timeout starts at the first semicolon, or at the end when there is none,
    // so "timeout=" inside the id is not taken for the parameter.
    const auto semicolon = header.find(';');
    const auto timeout =
        header.find("timeout=", semicolon == std::string_view::npos ? header.size() : semicolon);
    if (timeout != std::string_view::npos) {
        // In "12345678;timeout=60" the name is found at 9 and the number starts at 17. Without a
        // further semicolon the length wraps to a huge count, which substr cuts to the end. A
        // value that is refused leaves the caller's default in timeout_s.
        const auto value = toolkit::parse_whole_number(
            header.substr(timeout + 8, header.find(';', timeout) - timeout - 8), 1, 3600);
        if (value) {
            timeout_s = *value;
        }
    }
    return std::string(header.substr(0, semicolon));
}

// The RTP channel from "...;interleaved=0-1"; 0 when the reply does not say.
int _interleaved_channel(std::optional<std::string_view> transport) {
    if (!transport) {
        return 0;
    }
    const auto at = transport->find("interleaved=");
    if (at == std::string_view::npos) {
        return 0;
    }
    const std::string_view rest = transport->substr(at + 12);
    // From "0-1" the text before the dash is parsed, giving 0; a channel number is one byte on the
    // wire, hence the limit of 255.
    return static_cast<int>(
        toolkit::parse_whole_number(rest.substr(0, rest.find_first_of("-;")), 0, 255).value_or(0));
}

}  // namespace

// The name is resolved here, once, with a call that can block; every later reconnect uses the
// stored address. A failure is only kept in _resolve_error, and _connect reports it.
Session::Session(SessionContext& context, std::string url, const std::string& connect_host)
    : _context(context), _url(std::move(url)), _parsed(parse_stream_url(_url)) {
    if (_parsed) {
        _address = _resolve(connect_host.empty() ? _parsed->host : connect_host, _parsed->port,
                            _resolve_error);
    } else {
        _resolve_error = "not an RTSP URL";
    }
}

Session::~Session() {
    if (_watched != 0) {
        _context.loop.remove(_socket.fd());
    }
}

void Session::start(std::int64_t now_ns) {
    _connect(now_ns);
}

void Session::_connect(std::int64_t now_ns) {
    if (!_address) {
        _state = State::connecting;  // so that the failure counts
        _fail(_resolve_error);
        return;
    }
    // Everything that belonged to the previous connection goes, or its half-received input, unsent
    // requests and session id would leak into the new one. _cseq just runs on, and _backoff_ns
    // stays because only a successful PLAY ends a row of failures.
    _in.clear();
    _out.clear();
    _awaiting = nullptr;
    _session_id.clear();
    _ssrc.reset();
    _last_sequence.reset();
    _depacketizer = H264Depacketizer();
    _unwrapper.reset();
    _read_wants_write = false;
    _state = State::connecting;
    _deadline_ns = now_ns + CONNECT_TIMEOUT_NS;
    const IoResult result = _socket.connect(*_address);
    if (result.status == IoStatus::failed) {
        _fail(result.error);
        return;
    }
    // Even a connect that succeeded at once goes through the loop: in the connecting state _watch
    // asks for writability, and that event leads to finish_connect.
    _watch();
}

void Session::on_events(std::uint32_t events) {
    if (!_socket.open()) {
        return;  // closed earlier in this batch
    }
    const std::int64_t now_ns = toolkit::monotonic_ns();
    if (_state == State::connecting) {
        const IoResult result = _socket.finish_connect();
        if (result.status == IoStatus::failed) {
            _fail(result.error);
            return;
        }
        if (_parsed->tls) {
            _socket.start_tls(_context.tls);
            _state = State::handshaking;
            _deadline_ns = now_ns + CONNECT_TIMEOUT_NS;
            _continue_handshake(now_ns);
        } else {
            // The state is set before _send, because a failed write inside it calls _fail, whose
            // state must not be overwritten afterwards.
            _state = State::requesting;
            _send("OPTIONS", _url);
        }
        return;
    }
    if (_state == State::handshaking) {
        _continue_handshake(now_ns);
        return;
    }
    if ((events & toolkit::EVENT_WRITABLE) != 0 && !_out.empty()) {
        _flush();
        if (!_socket.open()) {
            return;
        }
    }
    // Hang-ups and errors are also sent to _read: it takes the data that arrived before them and
    // gets the actual reason from the socket.
    if ((events & (toolkit::EVENT_READABLE | toolkit::EVENT_HUNG_UP | toolkit::EVENT_ERROR)) != 0 ||
        (_read_wants_write && (events & toolkit::EVENT_WRITABLE) != 0)) {
        _read();
    }
    if (_socket.open()) {
        // Brings the registration up to date: once _out is empty the interest in writability has
        // to go, or a level-triggered loop would wake for it without end.
        _watch();
    }
}

void Session::_continue_handshake(std::int64_t now_ns) {
    const IoResult result = _socket.handshake();
    if (result.status == IoStatus::failed) {
        _fail(result.error);
        return;
    }
    if (result.status == IoStatus::done) {
        _state = State::requesting;
        _deadline_ns = now_ns + REPLY_TIMEOUT_NS;
        _send("OPTIONS", _url);
        return;
    }
    // Readability is always watched, so only a handshake that has to send needs noting. The
    // deadline is not moved here, so all steps of the handshake share the same 10 s.
    _read_wants_write = result.status == IoStatus::want_write;
    _watch();
}

void Session::_read() {
    _read_wants_write = false;
    std::size_t taken = 0;
    while (_socket.open()) {
        static char chunk[READ_CHUNK_BYTES];  // one thread: one buffer for every session
        const IoResult result = _socket.read(chunk, sizeof chunk);
        _in.append(chunk, result.bytes);
        if (result.status == IoStatus::closed) {
            _fail("session closed by the server");
            return;
        }
        if (result.status == IoStatus::failed) {
            _fail(result.error);
            return;
        }
        if (result.status != IoStatus::done) {
            _read_wants_write = result.status == IoStatus::want_write;
            return;
        }
        // Counts bytes after decryption, with RTSP replies and interleaved framing included, not
        // just video.
        _context.bytes_read += result.bytes;
        taken += result.bytes;
        _process_input();
        // What TLS holds already would raise no further event: take it now. Otherwise stop
        // without the read that would only say "nothing more": while the socket still holds
        // data, the (level-triggered) loop reports it again.
        if (!_socket.has_pending() &&
            (taken >= MAX_BYTES_PER_EVENT || result.bytes < sizeof chunk)) {
            return;
        }
    }
}

void Session::_process_input() {
    std::size_t used = 0;
    while (_socket.open() && used < _in.size()) {
        InputItem item = next_input_item(std::string_view(_in).substr(used));
        if (item.kind == InputItem::Kind::incomplete) {
            break;
        }
        if (item.kind == InputItem::Kind::malformed) {
            _fail("bad reply from the server: " + item.error);
            return;
        }
        used += item.used;
        if (item.kind == InputItem::Kind::media) {
            _handle_media(item.channel, item.packet);
        } else {
            _handle_reply(item.reply);
        }
    }
    if (_socket.open()) {
        // Consumed bytes are removed once after the loop, not per item, which would move the rest
        // of the buffer for every small packet. An incomplete item stays at the front until more
        // input arrives.
        _in.erase(0, used);
    }
}

void Session::_handle_reply(const RtspReply& reply) {
    if (_awaiting == nullptr) {
        _fail("a reply to no request from the server");
        return;
    }
    // Copied into a string because _awaiting is cleared below, before the handling that may send
    // the next request and set it again.
    const std::string method = _awaiting;
    // A reply without CSeq is accepted; one with another number is an error, since with a single
    // outstanding request it cannot be matched to anything else.
    if (const auto cseq = reply.header("CSeq"); cseq && *cseq != std::to_string(_cseq)) {
        _fail("the reply to " + method + " has CSeq " + std::string(*cseq) + ", not " +
              std::to_string(_cseq));
        return;
    }
    _awaiting = nullptr;
    const bool optional_method = method == "OPTIONS" || method == "GET_PARAMETER";
    if (optional_method && (reply.status == 405 || reply.status == 501)) {
        // A server without these methods serves the stream all the same.
    } else if (reply.status == 401) {
        _fail(method + " refused: 401 " + reply.reason + " (check the credentials)");
        return;
    } else if (reply.status < 200 || reply.status > 299) {
        _fail(method + " failed: " + std::to_string(reply.status) + " " + reply.reason);
        return;
    }
    const std::int64_t now_ns = toolkit::monotonic_ns();
    if (method == "OPTIONS") {
        _send("DESCRIBE", _url, "Accept: application/sdp\r\n");
    } else if (method == "DESCRIBE") {
        const auto track = find_video_track(reply.body);
        if (!track || !track->h264) {
            _fail(track ? "the video track is not H.264" : "the description has no video track");
            return;
        }
        const auto base = reply.header("Content-Base");
        _setup_url = control_url(base ? *base : reply.header("Content-Location").value_or(""),
                                 track->control, _url);
        // PLAY and keep-alives go to the presentation as the server named it (what common
        // clients do; a server may not take the query string on the aggregate URL).
        _session_url = base && !base->empty() ? std::string(*base) : _url;
        _send("SETUP", _setup_url, std::string("Transport: ") + TRANSPORT + "\r\n");
    } else if (method == "SETUP") {
        const auto session = reply.header("Session");
        if (!session || session->empty()) {
            _fail("the reply to SETUP has no Session header");
            return;
        }
        std::int64_t timeout_s = DEFAULT_SESSION_TIMEOUT_S;
        // Has to be stored before PLAY is sent, as _send adds the Session header only when the id
        // is known. The requests before this point therefore go out without one.
        _session_id = _parse_session(*session, timeout_s);
        // Half the timeout leaves room for a slow keep-alive: 60 s gives one every 30 s.
        _keepalive_every_ns = timeout_s * SECOND_NS / 2;
        _rtp_channel = _interleaved_channel(reply.header("Transport"));
        _send("PLAY", _session_url, "Range: npt=0.000-\r\n");
    } else if (method == "PLAY") {
        _state = State::playing;
        // Playing is what counts as recovery, so the next failure starts again from the shortest
        // pause. A GET_PARAMETER reply matches no branch; clearing _awaiting was all it had to do.
        _backoff_ns = 0;
        _last_media_ns = now_ns;
        _next_keepalive_ns = now_ns + _keepalive_every_ns;
    }
}

void Session::_handle_media(int channel, std::string_view packet) {
    if (channel != _rtp_channel) {
        return;  // RTCP and anything else
    }
    // Set before the packet is parsed, so even malformed packets on this channel count as a sign
    // of life for the stall check in tick.
    _last_media_ns = toolkit::monotonic_ns();
    const auto rtp = parse_rtp_packet(packet);
    if (!rtp) {
        _context.output.warning(
            _url, "a malformed RTP packet of " + std::to_string(packet.size()) + " bytes");
        _depacketizer.note_loss();
        return;
    }
    // True for the first packet as well, when _ssrc is empty. A new source numbers its packets
    // independently, so comparing with the old sequence would report a loss that never happened.
    if (_ssrc != rtp->ssrc) {
        _ssrc = rtp->ssrc;
        _last_sequence.reset();
    }
    if (_last_sequence) {
        // Both steps wrap at 16 bits. After 65535 the expected number is 0: receiving 2 gives a
        // gap of 2, for the lost 0 and 1, while a repeated 65535 gives 65535, which falls in the
        // upper half and means the packet lies behind.
        const auto expected = static_cast<std::uint16_t>(*_last_sequence + 1);
        const auto gap = static_cast<std::uint16_t>(rtp->sequence - expected);
        if (gap >= 0x8000) {
            return;  // a late or repeated packet
        }
        if (gap != 0) {
            _context.output.warning(_url, "lost " + std::to_string(gap) +
                                              " RTP packet(s): sequence number " +
                                              std::to_string(rtp->sequence) + " after " +
                                              std::to_string(*_last_sequence));
            _depacketizer.note_loss();
        }
    }
    _last_sequence = rtp->sequence;
    const DepacketizerOutput output = _depacketizer.push(rtp->payload, rtp->timestamp, rtp->marker);
    if (!output.error.empty()) {
        _context.output.warning(_url, "dropped a frame: " + output.error);
    }
    for (int i = 0; i < output.completed_count; ++i) {
        // Unwrapped before the check of the timestamps option, so every completed frame passes
        // through the unwrapper in order, whether or not it is printed.
        const std::int64_t us = ticks_to_us(_unwrapper.unwrap(output.completed[i]));
        if (!_context.timestamps) {
            continue;
        }
        if (us < 0) {
            _context.output.warning(_url, "a frame timestamp before the first frame's");
        } else {
            _context.output.frame(_url, us);
        }
    }
}

// Queues one request and tries to send it at once. `method` is kept as a pointer, so it must
// outlive the reply; the callers pass literals. Each line in `headers` must bring its own line
// end, as only the closing blank line is added.
void Session::_send(const char* method, const std::string& url, const std::string& headers) {
    ++_cseq;
    _out += method;
    _out += ' ';
    _out += url;
    _out += " RTSP/1.0\r\nCSeq: ";
    _out += std::to_string(_cseq);
    _out += "\r\nUser-Agent: dorvik\r\n";
    if (!_context.authorization.empty()) {
        _out += "Authorization: " + _context.authorization + "\r\n";
    }
    if (!_session_id.empty()) {
        _out += "Session: " + _session_id + "\r\n";
    }
    _out += headers;
    _out += "\r\n";
    // Set before _flush, which may fail: _fail then clears it, whereas setting it afterwards would
    // leave a closed session waiting for a reply.
    _awaiting = method;
    _deadline_ns = toolkit::monotonic_ns() + REPLY_TIMEOUT_NS;
    _flush();
    if (_socket.open()) {
        _watch();
    }
}

void Session::_flush() {
    while (!_out.empty()) {
        const IoResult result = _socket.write(_out.data(), _out.size());
        if (result.status == IoStatus::failed || result.status == IoStatus::closed) {
            _fail(result.status == IoStatus::closed ? "session closed by the server"
                                                    : result.error);
            return;
        }
        if (result.status != IoStatus::done) {
            // The rest stays at the front of _out, and _watch asks for writability because of it.
            // TLS needs a retry to offer the same bytes; _send only appends, so they are unchanged
            // even if the string has moved.
            return;
        }
        _out.erase(0, result.bytes);
    }
}

void Session::_watch() {
    std::uint32_t events = toolkit::EVENT_READABLE;
    if (_state == State::connecting || !_out.empty() || _read_wants_write) {
        events |= toolkit::EVENT_WRITABLE;
    }
    // A _watched of 0 means the descriptor is not registered; readability is always included, so a
    // registered one is never 0.
    if (_watched == 0) {
        _context.loop.add(_socket.fd(), events, *this);
    } else if (events != _watched) {
        _context.loop.modify(_socket.fd(), events, *this);
    }
    _watched = events;
}

void Session::tick(std::int64_t now_ns) {
    switch (_state) {
        case State::failed:
            return;
        case State::waiting:
            if (now_ns >= _restart_at_ns) {
                _connect(now_ns);
            }
            return;
        case State::connecting:
        case State::handshaking:
        case State::requesting:
            if (now_ns >= _deadline_ns) {
                // While requesting, _awaiting is set: each reply up to PLAY's either leads to
                // another _send, fails, or moves the session to playing.
                _fail(_state == State::connecting    ? "connect timed out"
                      : _state == State::handshaking ? "TLS handshake timed out"
                                                     : std::string("no reply to ") + _awaiting);
            }
            return;
        case State::playing:
            // The order matters: an overdue reply is reported before missing media, and a
            // keep-alive goes out only when no other is pending, as there is one _awaiting and one
            // deadline. Answered keep-alives do not make up for missing media.
            if (_awaiting != nullptr && now_ns >= _deadline_ns) {
                _fail(std::string("no reply to ") + _awaiting);
            } else if (now_ns - _last_media_ns >= MEDIA_TIMEOUT_NS) {
                _fail("no media from the server for " +
                      std::to_string(MEDIA_TIMEOUT_NS / SECOND_NS) + " s");
            } else if (_awaiting == nullptr && now_ns >= _next_keepalive_ns) {
                _next_keepalive_ns = now_ns + _keepalive_every_ns;
                _send("GET_PARAMETER", _session_url);
            }
            return;
    }
}

void Session::_fail(const std::string& reason) {
    _context.output.warning(_url, reason);
    // Unregistered while the descriptor is still open; once closed, its number could be given to
    // another session's socket.
    if (_watched != 0) {
        _context.loop.remove(_socket.fd());
        _watched = 0;
    }
    _socket.close();
    _awaiting = nullptr;
    if (!_context.restart) {
        _state = State::failed;
        return;
    }
    _state = State::waiting;
    // Successive failures wait 1, 2, 4, 8 and then 10 s each.
    _backoff_ns = _backoff_ns == 0 ? FIRST_BACKOFF_NS : std::min(2 * _backoff_ns, MAX_BACKOFF_NS);
    _restart_at_ns = toolkit::monotonic_ns() + _backoff_ns;
}

}  // namespace dorvik
