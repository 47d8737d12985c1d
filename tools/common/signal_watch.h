// The ends a tool is asked for, as events of the loop: SIGTERM, SIGINT and SIGHUP on Linux (a
// signalfd; the signals must be blocked first, by block_end_signals before anything else
// starts); Ctrl+C, Ctrl+Break and the console's closing on Windows (a console control handler
// that wakes the loop through a socket pair; block_end_signals installs it). Each stops the
// loop, so the tool can close its sockets, flush what it holds and exit 0. A Windows job's
// termination ends the process outright and needs nothing here.
#pragma once

#include "common/event_loop.h"

namespace toolkit {

void block_end_signals();

class SignalWatch : public EventSource {
public:
    explicit SignalWatch(EventLoop& loop);
    ~SignalWatch() override;
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    void on_events(std::uint32_t events) override;

private:
    EventLoop& _loop;
#ifdef _WIN32
    OwnedSocket _woken;  // the handler writes to its peer
    OwnedSocket _waker;
#else
    FileDescriptor _fd;
#endif
};

}  // namespace toolkit
