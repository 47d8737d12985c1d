// The tools' event loop: a handler that removes and destroys another source while that source's
// event still waits in the same batch (a reaped connection, a failed session) must not have the
// event delivered to the gone source, nor to a new source that got the same socket (on Linux
// its descriptor number, on Windows the loop's slot).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/event_loop.h"
#include "common/monotonic_clock.h"
#include "common/socket_pair.h"
#include "common/timer.h"
#include "support/toolkit/socket_bytes.h"

namespace {

using toolkit::EventLoop;
using toolkit::SocketHandle;

// One end of a socket pair as a source, woken by a byte into the other end: counts the events
// delivered to it and runs `on_event` for each.
class Signalled : public toolkit::EventSource {
public:
    explicit Signalled(EventLoop& loop) : _loop(loop), _ends(toolkit::socket_pair()) {
        _loop.add(_ends.first.get(), toolkit::EVENT_READABLE, *this);
    }
    ~Signalled() override { _loop.remove(_ends.first.get()); }
    Signalled(const Signalled&) = delete;
    Signalled& operator=(const Signalled&) = delete;

    SocketHandle socket() const { return _ends.first.get(); }
    void signal() { ASSERT_TRUE(toolkit::testing::send_byte(_ends.second.get())); }
    void on_events(std::uint32_t) override {
        toolkit::testing::receive_bytes(_ends.first.get());
        ++events;  // delivered at all, whether or not it has bytes to read
        if (on_event) {
            on_event();
        }
    }

    int events = 0;
    std::function<void()> on_event;

private:
    EventLoop& _loop;
    std::pair<toolkit::OwnedSocket, toolkit::OwnedSocket> _ends;
};

TEST(ToolkitEventLoop, SourceRemovedWithinABatchGetsNoneOfItsEvents) {
    struct Case {
        std::string what;
        bool reuse_number;  // a new source takes the gone one's socket in the same handler
    };
    for (const Case& c : {Case{"destroyed", false}, Case{"destroyed, number reused", true}}) {
        SCOPED_TRACE(c.what);
        EventLoop loop;
        loop.after_each_batch([&loop] { loop.stop(); });  // run() handles one batch
        // Two sources ready in one batch; whichever comes first destroys the other.
        auto first = std::make_unique<Signalled>(loop);
        auto second = std::make_unique<Signalled>(loop);
        std::unique_ptr<Signalled> successor;
        SocketHandle reused_number = toolkit::NO_SOCKET;
        int handled = 0;
        const auto destroy = [&](std::unique_ptr<Signalled>& other) {
            ++handled;
            const SocketHandle number = other->socket();
            other.reset();
            if (c.reuse_number) {
                successor = std::make_unique<Signalled>(loop);
                reused_number = successor->socket() == number ? number : toolkit::NO_SOCKET;
            }
        };
        first->on_event = [&] { destroy(second); };
        second->on_event = [&] { destroy(first); };
        first->signal();
        second->signal();

        loop.run();

        EXPECT_EQ(handled, 1);
        if (c.reuse_number) {
            ASSERT_NE(reused_number, toolkit::NO_SOCKET) << "the socket was not reused";
            EXPECT_EQ(successor->events, 0);  // the gone source's event is not the new one's
            successor->signal();
            loop.run();
            EXPECT_EQ(successor->events, 1);  // and the new one gets its own
        }
    }
}

// Timers are sources like sockets: two due in the same batch, the first handled destroys the
// other, which then never fires, though its deadline had passed when the batch was fetched.
TEST(ToolkitEventLoop, TimerDestroyedWithinABatchDoesNotFire) {
    EventLoop loop;
    loop.after_each_batch([&loop] { loop.stop(); });
    std::unique_ptr<toolkit::Timer> first;
    std::unique_ptr<toolkit::Timer> second;
    int fired = 0;
    first = std::make_unique<toolkit::Timer>(loop, [&] {
        ++fired;
        second.reset();
    });
    second = std::make_unique<toolkit::Timer>(loop, [&] {
        ++fired;
        first.reset();
    });
    const std::int64_t past = toolkit::monotonic_ns() - 1'000'000;
    first->fire_at(past);
    second->fire_at(past);

    loop.run();

    EXPECT_EQ(fired, 1);
    EXPECT_EQ(loop.run_once(0), 0u);  // and nothing is left for a later batch
}

// An edge-triggered writable source hears once that it may write, and again only after a write
// stopped short and the peer has made room: a source that writes whenever it is told (a camera
// connection) would otherwise be woken on every turn of the loop while it has nothing to send.
TEST(ToolkitEventLoop, EdgeTriggeredWritableComesOncePerStop) {
    EventLoop loop;
    auto [ours, peer] = toolkit::socket_pair();
    struct Writer : toolkit::EventSource {
        void on_events(std::uint32_t events) override {
            writable += (events & toolkit::EVENT_WRITABLE) != 0 ? 1 : 0;
        }
        int writable = 0;
    } writer;
    loop.add(ours.get(), toolkit::EVENT_WRITABLE | toolkit::EVENT_EDGE, writer);

    loop.run_once(0);
    loop.run_once(0);
    loop.run_once(0);
    EXPECT_EQ(writer.writable, 1);

    // Fill the socket until a write would block, as a connection's flush does.
    const std::string block(64 * 1024, 'x');
    for (int i = 0; i < 1024 && toolkit::testing::send_text(ours.get(), block); ++i) {
    }
    while (toolkit::testing::send_byte(ours.get())) {  // a partly sent block filled it up
    }
    ASSERT_TRUE(toolkit::would_block(toolkit::last_socket_error()));
    loop.rearm_writable(ours.get());
    loop.run_once(0);
    EXPECT_EQ(writer.writable, 1);  // still full

    // The peer reads everything; room again.
    for (int rounds = 0; rounds < 1000 && writer.writable == 1; ++rounds) {
        while (toolkit::testing::receive_bytes(peer.get()) > 0) {
        }
        loop.run_once(10);
    }
    EXPECT_EQ(writer.writable, 2);
    loop.run_once(0);
    EXPECT_EQ(writer.writable, 2);
    loop.remove(ours.get());
}

}  // namespace
