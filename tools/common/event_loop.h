// A tool's single event loop (epoll): every socket, timer and signal is served from it on the
// main thread.
#pragma once

#include <cstddef>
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

// A source must be removed before its descriptor is closed and before it goes. From the removal
// on it gets no events, not even those already fetched in the batch being handled: a handler may
// remove (and destroy) any source, its own or another's, at any point of a batch.
class EventLoop {
public:
    EventLoop();

    void add(int fd, std::uint32_t events, EventSource& source);
    void modify(int fd, std::uint32_t events, EventSource& source);
    void remove(int fd);

    // Runs until stop(); after each batch of events the after-batch hooks run (deferred
    // clean-ups and output that collects over a batch).
    void run();
    // One batch: waits at most `timeout_ms` (-1: without limit) for events, handles them and
    // runs the hooks. Returns how many events were fetched.
    std::size_t run_once(int timeout_ms);
    // Ends run() after the current event; the rest of the batch is not handled.
    void stop() { _stopped = true; }
    void after_each_batch(std::function<void()> hook) { _hooks.push_back(std::move(hook)); }

private:
    // What a descriptor is registered for. Each registration has a generation of its own, which
    // every event carries, so an event fetched before the descriptor was removed (or removed
    // and its number reused) is told from the current one and dropped.
    struct Registration {
        EventSource* source = nullptr;
        std::uint32_t generation = 0;
    };

    Registration& _registration(int fd);
    void _dispatch(std::uint64_t token, std::uint32_t events);

    FileDescriptor _epoll;
    bool _stopped = false;
    std::vector<Registration> _registrations;  // by descriptor number
    std::vector<std::function<void()>> _hooks;
};

}  // namespace toolkit
