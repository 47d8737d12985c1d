#include "fennick/stream_server.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "common/monotonic_clock.h"
#include "common/sockets.h"
#include "fennick/errors.h"

namespace fennick {

namespace {

// Below the descriptor limit too: a listener that cannot accept would wake the loop for ever.
// Windows has no such limit on sockets.
std::size_t _connection_cap() {
#ifdef _WIN32
    return MAX_CONNECTIONS;
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return MAX_CONNECTIONS;
    }
    const auto room = limit.rlim_cur > 128 ? static_cast<std::size_t>(limit.rlim_cur - 64) : 64;
    return std::min(MAX_CONNECTIONS, room);
#endif
}

// Bound again at once after a restart, despite connections of the last run in TIME_WAIT. On
// Windows that is so anyway, and SO_REUSEADDR would let another program take the port from
// us: there the port is claimed for this socket alone.
void _claim_port(toolkit::SocketHandle listener) {
    const int on = 1;
#ifdef _WIN32
    ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on);
#else
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
}

}  // namespace

StreamServer::StreamServer(toolkit::EventLoop& loop, const std::string& address, int camera_count,
                           PacedStream& primary, PacedStream* secondary, FrameLog& frame_log,
                           const StreamServerSettings& settings)
    : _loop(loop),
      _listener(toolkit::open_socket(SOCK_STREAM)),
      _camera_count(camera_count),
      _primary(primary),
      _secondary(secondary),
      _frame_log(frame_log),
      _head_timeout_ns(settings.head_timeout_ns),
      _cap(_connection_cap()) {
    if (!_listener) {
        throw SystemError("socket", toolkit::last_socket_error());
    }
    _claim_port(_listener.get());
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(settings.port);
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (::bind(_listener.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        throw SystemError("cannot listen on " + address + ":" + std::to_string(settings.port),
                          toolkit::last_socket_error());
    }
    if (::listen(_listener.get(), 1024) != 0) {
        throw SystemError("listen", toolkit::last_socket_error());
    }
    _loop.add(_listener.get(), toolkit::EVENT_READABLE, *this);
    _loop.after_each_batch([this] { _reap(); });
}

StreamServer::~StreamServer() {
    _loop.remove(_listener.get());
    for (auto& [id, connection] : _connections) {
        _loop.remove(connection->fd());
    }
}

void StreamServer::on_events(std::uint32_t) {
    // A bounded number per wake-up keeps the streams' timers served under a connection storm.
    for (int i = 0; i < 256; ++i) {
        toolkit::OwnedSocket fd = toolkit::accept_socket(_listener);
        if (!fd) {
            return;  // EAGAIN, or a client gone before being accepted; EMFILE waits for a close
        }
        const std::uint64_t id = _next_id++;
        auto connection =
            std::make_unique<Connection>(std::move(fd), id, *this, _loop, toolkit::monotonic_ns());
        Connection& added = *connection;
        const bool over_cap = _connections.size() >= _cap;
        _connections.emplace(id, std::move(connection));
        if (over_cap) {
            added.refuse(503);
            continue;
        }
        _loop.add(added.fd(),
                  toolkit::EVENT_READABLE | toolkit::EVENT_WRITABLE | toolkit::EVENT_PEER_CLOSED |
                      toolkit::EVENT_EDGE,
                  added);
    }
}

void StreamServer::expire_heads(std::int64_t now_ns) {
    for (auto& [id, connection] : _connections) {
        if (connection->head_overdue(now_ns, _head_timeout_ns)) {
            connection->refuse(400);
        }
    }
}

std::uint16_t StreamServer::local_port() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(_listener.get(), reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

std::size_t StreamServer::subscribe(Connection& connection, StreamKind kind) {
    PacedStream* stream = _stream_of(kind);
    stream->subscribe(connection);
    return stream->max_queued_frames();
}

void StreamServer::retire(Connection& connection) {
    _retired.push_back(&connection);
}

void StreamServer::_reap() {
    for (Connection* connection : _retired) {
        if (PacedStream* stream = _stream_of(connection->kind())) {
            stream->unsubscribe(*connection);  // a no-op for one that never subscribed
        }
        _loop.remove(connection->fd());
        _connections.erase(connection->id());
    }
    _retired.clear();
}

}  // namespace fennick
