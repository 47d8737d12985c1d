// The cameras' HTTP port (TCP 4985 of the local interface): accepts clients up to the connection
// cap, owns their connections and hands each to its stream kind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/event_loop.h"
#include "fennick/connection.h"
#include "fennick/connection_host.h"
#include "fennick/paced_stream.h"

namespace fennick {

constexpr std::uint16_t STREAM_PORT = 4985;
constexpr std::size_t MAX_CONNECTIONS = 4096;

// The tool's own values; tests choose another port (0: any) and a short head limit.
struct StreamServerSettings {
    std::uint16_t port = STREAM_PORT;
    std::int64_t head_timeout_ns = std::int64_t{REQUEST_HEAD_TIMEOUT_S} * 1'000'000'000;
};

class StreamServer : public toolkit::EventSource, public ConnectionHost {
public:
    // `secondary` may be null (--no-secondary). Throws SystemError when the port cannot be had.
    StreamServer(toolkit::EventLoop& loop, const std::string& address, int camera_count,
                 PacedStream& primary, PacedStream* secondary, FrameLog& frame_log,
                 const StreamServerSettings& settings = {});
    ~StreamServer() override;
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    void on_events(std::uint32_t events) override;
    // Answers 400 to clients whose request head is overdue; they go after the batch, like every
    // retired connection.
    void expire_heads(std::int64_t now_ns);
    std::uint16_t local_port() const;
    // Connections held, those retired in the current batch included.
    std::size_t connection_count() const { return _connections.size(); }

    std::size_t subscribe(Connection& connection, StreamKind kind) override;
    void retire(Connection& connection) override;
    FrameLog& frame_log() override { return _frame_log; }
    int camera_count() const override { return _camera_count; }
    bool has_secondary() const override { return _secondary != nullptr; }

private:
    PacedStream* _stream_of(StreamKind kind) {
        return kind == StreamKind::secondary ? _secondary : &_primary;
    }
    void _reap();

    toolkit::EventLoop& _loop;
    toolkit::OwnedSocket _listener;
    int _camera_count;
    PacedStream& _primary;
    PacedStream* _secondary;
    FrameLog& _frame_log;
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> _connections;
    std::vector<Connection*> _retired;
    std::int64_t _head_timeout_ns;
    std::size_t _cap;  // connections beyond it get 503
    std::uint64_t _next_id = 1;
};

}  // namespace fennick
