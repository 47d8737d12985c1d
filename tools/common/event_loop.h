// A tool's single event loop (epoll): every socket, timer and signal is served from it on the
// main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/file_descriptor.h"

namespace toolkit {

class EventSource {
public:
    virtual ~EventSource() = default;
    virtual void on_events(std::uint32_t events) = 0;
};

class EventLoop {
public:
    EventLoop();

    void add(int fd, std::uint32_t events, EventSource& source);
    void modify(int fd, std::uint32_t events, EventSource& source);
    void remove(int fd);

    // Runs until stop(); after each batch of events the after-batch hooks run (deferred
    // clean-ups, so that no source goes while events of its batch are still to be handled).
    void run();
    void stop() { _running = false; }
    void after_each_batch(std::function<void()> hook) { _hooks.push_back(std::move(hook)); }

private:
    FileDescriptor _epoll;
    bool _running = false;
    std::vector<std::function<void()>> _hooks;
};

}  // namespace toolkit
