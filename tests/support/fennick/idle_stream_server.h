// fennick's stream server as the unit tests and the fuzz target meet it: on a loopback port of
// its own, serving one camera whose stream never comes due (so what a client gets depends only
// on what it sends), with the housekeeping that expires request heads made ready when the test
// says (an eventfd in place of the tool's timer), so that it can share a batch of events with
// the clients' bytes. Header-only: the fuzz build links no test library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "common/event_loop.h"
#include "common/file_descriptor.h"
#include "common/monotonic_clock.h"
#include "fennick/frame_log.h"
#include "fennick/media_file.h"
#include "fennick/paced_stream.h"
#include "fennick/stream_server.h"

namespace fennick::testing {

inline MediaFile one_key_frame() {
    MediaFile file;
    file.path = "one-frame";
    // An access unit delimiter and a tiny IDR slice: what the packetizer would be given.
    file.units.push_back({{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65, 0x88, 0x84}, 0, 0, true});
    file.period_us = 40'000;
    return file;
}

// Expires the server's overdue heads when its eventfd is ready.
class Housekeeping : public toolkit::EventSource {
public:
    Housekeeping(toolkit::EventLoop& loop, StreamServer& server)
        : _loop(loop), _server(server), _fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        _loop.add(_fd.get(), EPOLLIN, *this);
    }
    ~Housekeeping() override { _loop.remove(_fd.get()); }
    Housekeeping(const Housekeeping&) = delete;
    Housekeeping& operator=(const Housekeeping&) = delete;

    // Ready from now on: it comes before whatever becomes ready after it in the next batch.
    bool fire() {
        const std::uint64_t one = 1;
        return ::write(_fd.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one);
    }
    void on_events(std::uint32_t) override {
        std::uint64_t count = 0;
        if (::read(_fd.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
            _server.expire_heads(toolkit::monotonic_ns());
        }
    }

private:
    toolkit::EventLoop& _loop;
    StreamServer& _server;
    toolkit::FileDescriptor _fd;
};

struct IdleStreamServer {
    static constexpr std::int64_t HOUR_NS = 3600LL * 1'000'000'000;

    explicit IdleStreamServer(std::int64_t head_timeout_ns)
        : file(one_key_frame()),
          primary(loop, file, 25, false, file.period_us, toolkit::monotonic_ns() + HOUR_NS),
          server(loop, "127.0.0.1", 1, primary, nullptr, frame_log, {0, head_timeout_ns}),
          housekeeping(loop, server) {}

    // A blocking client socket connected to the server, or an empty one.
    toolkit::FileDescriptor connect_client() const {
        toolkit::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.local_port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return {};
        }
        return fd;
    }

    toolkit::EventLoop loop;
    MediaFile file;
    FrameLog frame_log;
    PacedStream primary;
    StreamServer server;
    Housekeeping housekeeping;
};

}  // namespace fennick::testing
