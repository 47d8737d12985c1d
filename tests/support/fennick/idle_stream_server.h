// fennick's stream server as the unit tests and the fuzz target meet it: on a loopback port of
// its own, serving one camera whose stream never comes due (so what a client gets depends only
// on what it sends), with the housekeeping that expires request heads made ready when the test
// says (a socket pair in place of the tool's timer), so that it can share a batch of events with
// the clients' bytes. Header-only: the fuzz build links no test library.
#pragma once

#include <cstdint>
#include <utility>

#include "common/event_loop.h"
#include "common/monotonic_clock.h"
#include "common/socket_pair.h"
#include "common/sockets.h"
#include "fennick/frame_log.h"
#include "fennick/media_file.h"
#include "fennick/paced_stream.h"
#include "fennick/stream_server.h"
#include "support/toolkit/socket_bytes.h"

namespace fennick::testing {

inline MediaFile one_key_frame() {
    MediaFile file;
    file.path = "one-frame";
    // An access unit delimiter and a tiny IDR slice: what the packetizer would be given.
    file.units.push_back({{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65, 0x88, 0x84}, 0, 0, true});
    file.period_us = 40'000;
    return file;
}

// Expires the server's overdue heads when its socket is ready.
class Housekeeping : public toolkit::EventSource {
public:
    Housekeeping(toolkit::EventLoop& loop, StreamServer& server)
        : _loop(loop), _server(server), _ends(toolkit::socket_pair()) {
        _loop.add(_ends.first.get(), toolkit::EVENT_READABLE, *this);
    }
    ~Housekeeping() override { _loop.remove(_ends.first.get()); }
    Housekeeping(const Housekeeping&) = delete;
    Housekeeping& operator=(const Housekeeping&) = delete;

    // Ready from now on: it comes before whatever becomes ready after it in the next batch.
    bool fire() { return toolkit::testing::send_byte(_ends.second.get()); }
    void on_events(std::uint32_t) override {
        if (toolkit::testing::receive_bytes(_ends.first.get()) > 0) {
            _server.expire_heads(toolkit::monotonic_ns());
        }
    }

private:
    toolkit::EventLoop& _loop;
    StreamServer& _server;
    std::pair<toolkit::OwnedSocket, toolkit::OwnedSocket> _ends;
};

struct IdleStreamServer {
    static constexpr std::int64_t HOUR_NS = 3600LL * 1'000'000'000;

    explicit IdleStreamServer(std::int64_t head_timeout_ns)
        : file(one_key_frame()),
          primary(loop, file, 25, false, file.period_us, toolkit::monotonic_ns() + HOUR_NS),
          server(loop, "127.0.0.1", 1, primary, nullptr, frame_log, {0, head_timeout_ns}),
          housekeeping(loop, server) {}

    // A blocking client socket connected to the server, or an empty one.
    toolkit::OwnedSocket connect_client() const {
        toolkit::OwnedSocket fd(::socket(AF_INET, SOCK_STREAM, 0));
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
