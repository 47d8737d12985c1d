// SIGTERM, SIGINT and SIGHUP as events of the loop (signalfd): each stops the loop, so the tool
// can close its sockets, flush what it holds and exit 0. The signals must be blocked first
// (block_end_signals, before anything else starts).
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
    FileDescriptor _fd;
};

}  // namespace toolkit
