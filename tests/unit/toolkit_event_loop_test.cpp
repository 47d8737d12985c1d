// The tools' event loop: a handler that removes and destroys another source while that source's
// event still waits in the same batch (a reaped connection, a failed session) must not have the
// event delivered to the gone source, nor to a new source that got the same descriptor number.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/event_loop.h"
#include "common/file_descriptor.h"

namespace {

using toolkit::EventLoop;
using toolkit::FileDescriptor;

// An eventfd as a source: counts its events and runs `on_event` for each.
class Signalled : public toolkit::EventSource {
public:
    explicit Signalled(EventLoop& loop) : _loop(loop), _fd(::eventfd(0, EFD_NONBLOCK)) {
        _loop.add(_fd.get(), EPOLLIN, *this);
    }
    ~Signalled() override { _loop.remove(_fd.get()); }
    Signalled(const Signalled&) = delete;
    Signalled& operator=(const Signalled&) = delete;

    int fd() const { return _fd.get(); }
    void signal() {
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(_fd.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    void on_events(std::uint32_t) override {
        std::uint64_t count = 0;
        if (::read(_fd.get(), &count, sizeof count) == sizeof count) {
            ++events;
        }
        if (on_event) {
            on_event();
        }
    }

    int events = 0;
    std::function<void()> on_event;

private:
    EventLoop& _loop;
    FileDescriptor _fd;
};

TEST(ToolkitEventLoop, SourceRemovedWithinABatchGetsNoneOfItsEvents) {
    struct Case {
        std::string what;
        bool reuse_number;  // a new source takes the gone one's descriptor in the same handler
    };
    for (const Case& c : {Case{"destroyed", false}, Case{"destroyed, number reused", true}}) {
        SCOPED_TRACE(c.what);
        EventLoop loop;
        loop.after_each_batch([&loop] { loop.stop(); });  // run() handles one batch
        // Two sources ready in one batch; whichever comes first destroys the other.
        auto first = std::make_unique<Signalled>(loop);
        auto second = std::make_unique<Signalled>(loop);
        std::unique_ptr<Signalled> successor;
        int reused_number = -1;
        int handled = 0;
        const auto destroy = [&](std::unique_ptr<Signalled>& other) {
            ++handled;
            const int number = other->fd();
            other.reset();
            if (c.reuse_number) {
                successor = std::make_unique<Signalled>(loop);
                reused_number = successor->fd() == number ? number : -1;
            }
        };
        first->on_event = [&] { destroy(second); };
        second->on_event = [&] { destroy(first); };
        first->signal();
        second->signal();

        loop.run();

        EXPECT_EQ(handled, 1);
        if (c.reuse_number) {
            ASSERT_NE(reused_number, -1) << "the descriptor number was not reused";
            EXPECT_EQ(successor->events, 0);  // the gone source's event is not the new one's
            successor->signal();
            loop.run();
            EXPECT_EQ(successor->events, 1);  // and the new one gets its own
        }
    }
}

}  // namespace
