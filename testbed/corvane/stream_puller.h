// Pulls one stream of a camera: connects to the camera's TCP port, asks for the stream with
// "GET /MAC HTTP/1.1" (or "/MAC?stream=1" for the secondary), reads the status line and headers
// and demuxes the MPEG-TS body into access units. A failed or dropped connection is tried again
// after a pause until stop(); a 404 (a camera without that stream) is asked again only rarely.
// Runs as coroutines on the server's io_context, with a deadline on every wait.
#pragma once

#include "ts_demuxer.h"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace standin {

struct PullTimings {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds headers{5000};
    std::chrono::milliseconds idle{5000};  // without a byte of the body
    std::chrono::milliseconds retry{2000};
    std::chrono::milliseconds retry_absent{10'000};  // after a 404
};

struct PullTarget {
    std::string host;
    unsigned short port = 0;
    std::string path;   // "/MAC" or "/MAC?stream=1"
    std::string label;  // for the log: "92-61-00-00-00-01 primary"
};

// The status code of "HTTP/1.x NNN reason"; no value for anything else.
std::optional<int> parse_status_line(std::string_view line);

class StreamPuller : public std::enable_shared_from_this<StreamPuller> {
public:
    using FrameHandler = std::function<void(AccessUnit&&)>;
    static constexpr std::size_t MAX_HEADER_BYTES = 8 * 1024;
    static constexpr std::size_t READ_BYTES = 64 * 1024;

    StreamPuller(asio::io_context& io, PullTarget target, FrameHandler on_frame,
                 PullTimings timings = {});

    void start();
    // Ends the current connection and every retry; frames stop at once.
    void stop();

private:
    // Both coroutines hold the puller alive until they end.
    asio::awaitable<void> run(std::shared_ptr<StreamPuller> keep_alive);
    // One connection; returns the pause before the next.
    asio::awaitable<std::chrono::milliseconds> pull_once();
    asio::awaitable<void> watch(std::shared_ptr<StreamPuller> keep_alive);
    void set_deadline(std::chrono::milliseconds from_now);
    void note_failure(const std::string& why);
    void check_counters(const DemuxerCounters& counters);

    asio::io_context& _io;
    PullTarget _target;
    FrameHandler _on_frame;
    PullTimings _timings;
    asio::ip::tcp::socket _socket;
    asio::steady_timer _watchdog;
    asio::steady_timer _pause;
    std::chrono::steady_clock::time_point _deadline = std::chrono::steady_clock::time_point::max();
    bool _stopped = false;
    std::string _last_failure;  // logged once until it changes
    bool _received_before = false;
    DemuxerCounters _logged_counters;
    std::chrono::steady_clock::time_point _counters_logged_at;
};

}  // namespace standin
