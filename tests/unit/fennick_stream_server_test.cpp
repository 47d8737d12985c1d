// fennick's stream server with real sockets on loopback: clients whose request heads run out of
// time while their bytes still arrive, so that the expiry and their events fall into one batch of
// the loop (what a client that trickles a head byte by byte does to the tool).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/monotonic_clock.h"
#include "common/sockets.h"
#include "common/timer.h"
#include "support/fennick/idle_stream_server.h"
#include "support/toolkit/socket_bytes.h"

namespace {

using fennick::testing::IdleStreamServer;
using toolkit::OwnedSocket;

// Everything the server sends until it closes (or 5 s pass).
std::string reply_of(const OwnedSocket& client) {
#ifdef _WIN32
    const DWORD limit = 5000;
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                 sizeof limit);
#else
    timeval limit{5, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
#endif
    std::string reply;
    char buffer[4096];
    long n = 0;
    while ((n = ::recv(client.get(), buffer, sizeof buffer, 0)) > 0) {
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
}

TEST(FennickStreamServer, HeadsExpiringWhileTheirBytesArriveAreAnsweredAndReaped) {
    IdleStreamServer rig(0);  // a head is overdue at the first housekeeping
    bool timed_out = false;
    toolkit::Timer watchdog(rig.loop, [&] { timed_out = true; });
    watchdog.fire_at(toolkit::monotonic_ns() + 10'000'000'000);
    rig.loop.after_each_batch([&rig] { rig.loop.stop(); });  // run() handles one batch

    // Clients that began a head and never end it; within one batch of events with the
    // housekeeping, which must fit into one fetch of the loop.
    constexpr std::size_t CLIENTS = 100;
    std::vector<OwnedSocket> clients;
    for (std::size_t i = 0; i < CLIENTS; ++i) {
        clients.push_back(rig.connect_client());
        ASSERT_TRUE(clients.back());
        ASSERT_TRUE(toolkit::testing::send_text(clients.back().get(), "GET /"));
    }
    while (rig.server.connection_count() < CLIENTS && !timed_out) {
        rig.loop.run();
    }
    rig.loop.run();  // the last ones accepted read what they were sent
    ASSERT_FALSE(timed_out);

    // The housekeeping first, then a byte from every client: one batch.
    ASSERT_TRUE(rig.housekeeping.fire());
    for (const auto& client : clients) {
        ASSERT_TRUE(toolkit::testing::send_byte(client.get()));
    }
    rig.loop.run();  // the expiry, their bytes, and after the batch the reaping

    EXPECT_EQ(rig.server.connection_count(), 0u);
    for (const auto& client : clients) {
        EXPECT_TRUE(reply_of(client).starts_with("HTTP/1.1 400 Bad Request\r\n"));
    }
}

}  // namespace
