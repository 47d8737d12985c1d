/*
 * Keeps one camera stream flowing into the frame handler through two coroutines that share the
 * socket and _deadline. run() makes one connection after another through pull_once(), which moves
 * the deadline on before each phase; watch() closes the socket when that deadline passes, so the
 * pending operation fails and run() goes on to its pause. stop() sets _stopped, which both loops
 * test, and wakes them. Nothing here takes a lock, so calls to the puller must not run at the same
 * time as its coroutines.
 */
#include "stream_puller.h"

#include "log.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <vector>

namespace standin {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds COUNTER_LOG_INTERVAL{10};

}  // namespace

// Works by fixed positions: in "HTTP/1.1 200 OK" index 8 is the space and 9 to 11 are the digits,
// read as 2, 20, 200. The length test comes first so that these indexes exist. A line ending right
// after the code is accepted; a fourth digit, as in "HTTP/1.1 2000", is refused.
std::optional<int> parse_status_line(std::string_view line) {
    if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
        return std::nullopt;
    }
    int code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return std::nullopt;
        }
        code = code * 10 + (line[i] - '0');
    }
    if (line.size() > 12 && line[12] != ' ') {
        return std::nullopt;
    }
    return code;
}

StreamPuller::StreamPuller(asio::io_context& io, PullTarget target, FrameHandler on_frame,
                           PullTimings timings)
    : _io(io),
      _target(std::move(target)),
      _on_frame(std::move(on_frame)),
      _timings(timings),
      _socket(io),
      _watchdog(io),
      _pause(io) {}

// The puller must already be owned by a shared_ptr, otherwise shared_from_this() throws; for that
// reason this cannot be called from the constructor.
void StreamPuller::start() {
    asio::co_spawn(_io, run(shared_from_this()), asio::detached);
    asio::co_spawn(_io, watch(shared_from_this()), asio::detached);
}

void StreamPuller::stop() {
    // Set before anything is woken, so that each coroutine finds it when it resumes and leaves its
    // loop.
    _stopped = true;
    std::error_code ignored;
    _socket.close(ignored);
    _watchdog.cancel();
    _pause.cancel();
}

void StreamPuller::set_deadline(std::chrono::milliseconds from_now) {
    // The new value must be stored before the cancel, because watch() re-arms its timer from
    // _deadline when it wakes.
    _deadline = Clock::now() + from_now;
    _watchdog.cancel();  // the watchdog picks the new deadline up
}

// Closes the socket when the current deadline passes, which ends the pending connect or read.
asio::awaitable<void> StreamPuller::watch(std::shared_ptr<StreamPuller> /*keep_alive*/) {
    while (!_stopped) {
        _watchdog.expires_at(_deadline);
        std::error_code error;
        co_await _watchdog.async_wait(asio::redirect_error(asio::use_awaitable, error));
        // The wait also ends when set_deadline() cancels it, so the clock decides whether the
        // deadline really passed.
        if (!_stopped && Clock::now() >= _deadline) {
            // Without this reset the next pass would arm a timer that has already expired and
            // spin, closing the socket over and over.
            _deadline = Clock::time_point::max();
            std::error_code ignored;
            _socket.close(ignored);
        }
    }
}

asio::awaitable<void> StreamPuller::run(std::shared_ptr<StreamPuller> /*keep_alive*/) {
    while (!_stopped) {
        // Used when pull_once() throws; a normal return replaces it with the pause it chose.
        std::chrono::milliseconds pause = _timings.retry;
        try {
            pause = co_await pull_once();
        } catch (const std::system_error& e) {
            // A socket closed by watch() shows up as an aborted operation, or as a bad descriptor
            // if the next operation starts after the close. stop() causes the same codes, but
            // note_failure() is silent by then.
            note_failure(e.code() == asio::error::operation_aborted ||
                                 e.code() == asio::error::bad_descriptor
                             ? "timed out"
                             : e.code().message());
        } catch (const std::exception& e) {
            note_failure(e.what());  // the archive or the camera list failed to take a frame
        }
        // No deadline applies during the pause. The timer may still fire at the old time, but
        // watch() then sees the new value and just waits again.
        _deadline = Clock::time_point::max();
        std::error_code ignored;
        _socket.close(ignored);
        // Must be tested before the wait: stop() has already cancelled _pause, and that cancel
        // does not affect a wait begun afterwards.
        if (_stopped) {
            break;
        }
        _pause.expires_after(pause);
        co_await _pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

asio::awaitable<std::chrono::milliseconds> StreamPuller::pull_once() {
    std::error_code error;
    // The error_code form reports a host name as an error instead of throwing, which selects the
    // resolver branch below.
    const auto address = asio::ip::make_address(_target.host, error);
    std::vector<tcp::endpoint> endpoints;
    set_deadline(_timings.connect);
    if (!error) {
        endpoints.emplace_back(address, _target.port);
    } else {
        tcp::resolver resolver(_io);
        for (const auto& entry : co_await resolver.async_resolve(
                 _target.host, std::to_string(_target.port), asio::use_awaitable)) {
            endpoints.push_back(entry.endpoint());
        }
    }
    co_await asio::async_connect(_socket, endpoints, asio::use_awaitable);

    const std::string request = "GET " + _target.path + " HTTP/1.1\r\nHost: " + _target.host +
                                "\r\nUser-Agent: corvane\r\nAccept: */*\r\n\r\n";
    // One deadline covers sending the request and receiving the whole header; the reads below do
    // not renew it, so a trickle of bytes cannot stretch it.
    set_deadline(_timings.headers);
    co_await asio::async_write(_socket, asio::buffer(request), asio::use_awaitable);

    std::string head;
    std::vector<char> buffer(READ_BYTES);
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        const std::size_t n =
            co_await _socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        head.append(buffer.data(), n);
        // Searches all of head, not just the new bytes, because the blank line can be split
        // between two reads.
        head_end = head.find("\r\n\r\n");
        // Applied only while the end is not found: a single read may bring up to 64 KiB, most of
        // it body behind a short header.
        if (head_end == std::string::npos && head.size() > MAX_HEADER_BYTES) {
            note_failure("reply header over 8 KiB");
            co_return _timings.retry;
        }
    }
    const auto status = parse_status_line(std::string_view(head).substr(0, head.find("\r\n")));
    if (!status) {
        note_failure("not an HTTP reply");
        co_return _timings.retry;
    }
    if (*status != 200) {
        note_failure("HTTP status " + std::to_string(*status));
        co_return *status == 404 ? _timings.retry_absent : _timings.retry;
    }
    // Logs the first success and each recovery after a noted failure. Clearing _last_failure lets
    // the same failure be logged again later.
    if (!_last_failure.empty() || !_received_before) {
        log_line(_target.label + ": receiving from " + _target.host);
        _last_failure.clear();
        _received_before = true;
    }
    // The demuxer below is new for this connection, so the figures of the previous one are no
    // basis for comparison.
    _counters_logged_at = {};
    _logged_counters = {};

    TsDemuxer demuxer([this](AccessUnit&& unit) {
        // One feed can deliver several units; if the handler calls stop(), the rest are dropped.
        if (!_stopped) {
            _on_frame(std::move(unit));
        }
    });
    // Reads do not stop at the blank line, so whatever follows its four characters is already the
    // start of the stream.
    demuxer.feed(std::string_view(head).substr(head_end + 4));
    std::string().swap(head);
    while (!_stopped) {
        // Renewed before each read, so it limits the silence between bytes and not the length of
        // the stream.
        set_deadline(_timings.idle);
        std::error_code read_error;
        const std::size_t n = co_await _socket.async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, read_error));
        if (read_error == asio::error::eof) {
            demuxer.finish();  // a camera that ends its stream ends its last frame too
            note_failure("the camera closed the stream");
            break;
        }
        // Other errors, including the close by watch(), go to run(), which logs them and retries.
        if (read_error) {
            throw std::system_error(read_error);
        }
        demuxer.feed(std::string_view(buffer.data(), n));
        check_counters(demuxer.counters());
    }
    co_return _timings.retry;
}

void StreamPuller::note_failure(const std::string& why) {
    // A camera that times out many times in a row gives one log line, not one per retry.
    if (_stopped || why == _last_failure) {
        return;
    }
    _last_failure = why;
    log_line(_target.label + ": no stream from " + _target.host + ": " + why);
}

// Logs what the demuxer had to drop, at most every ten seconds.
void StreamPuller::check_counters(const DemuxerCounters& counters) {
    const bool changed = counters.oversized != _logged_counters.oversized ||
                         counters.continuity_gaps != _logged_counters.continuity_gaps ||
                         counters.malformed != _logged_counters.malformed ||
                         counters.resyncs != _logged_counters.resyncs;
    const auto now = Clock::now();
    // A change held back here is not lost: _logged_counters stays as it was, so the first call
    // after the interval still sees a difference and logs the totals. A drop 3 seconds after a log
    // line is thus reported about 7 seconds later, if data still arrives.
    if (!changed || now - _counters_logged_at < COUNTER_LOG_INTERVAL) {
        return;
    }
    log_line(_target.label + ": dropped so far: " + std::to_string(counters.oversized) +
             " PES over the size cap, " + std::to_string(counters.continuity_gaps) +
             " after lost packets, " + std::to_string(counters.malformed) + " malformed, " +
             std::to_string(counters.resyncs) + " bytes out of sync");
    _logged_counters = counters;
    _counters_logged_at = now;
}

}  // namespace standin
