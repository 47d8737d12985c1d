// A tool's single event loop: every socket, timer and signal is served from it on the main
// thread. On Linux it is epoll (timers are timerfds, the end signals a signalfd); on Windows it
// is WSAPoll over the loop's sockets, with the timers' deadlines held by the loop itself and the
// poll's timeout taken from the nearest one (docs/windows-host.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>
#ifdef _WIN32
#include <unordered_map>
#endif

#include "common/socket_handle.h"

#ifndef _WIN32
#include <sys/epoll.h>
#endif

namespace toolkit {

// What a source is registered for and told about: epoll's bits on Linux, the same values on
// Windows, where the loop maps them to WSAPoll's.
#ifdef _WIN32
inline constexpr std::uint32_t EVENT_READABLE = 0x001;
inline constexpr std::uint32_t EVENT_WRITABLE = 0x004;
inline constexpr std::uint32_t EVENT_ERROR = 0x008;
inline constexpr std::uint32_t EVENT_HUNG_UP = 0x010;
inline constexpr std::uint32_t EVENT_PEER_CLOSED = 0x2000;
inline constexpr std::uint32_t EVENT_EDGE = 1U << 31;
#else
inline constexpr std::uint32_t EVENT_READABLE = EPOLLIN;
inline constexpr std::uint32_t EVENT_WRITABLE = EPOLLOUT;
inline constexpr std::uint32_t EVENT_ERROR = EPOLLERR;
inline constexpr std::uint32_t EVENT_HUNG_UP = EPOLLHUP;
inline constexpr std::uint32_t EVENT_PEER_CLOSED = EPOLLRDHUP;
inline constexpr std::uint32_t EVENT_EDGE = EPOLLET;
#endif

class EventSource {
public:
    virtual ~EventSource() = default;
    virtual void on_events(std::uint32_t events) = 0;
};

class Timer;

// A source must be removed before its socket is closed and before it goes. From the removal on
// it gets no events, not even those already fetched in the batch being handled: a handler may
// remove (and destroy) any source, its own or another's, at any point of a batch.
class EventLoop {
public:
    EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void add(SocketHandle socket, std::uint32_t events, EventSource& source);
    void modify(SocketHandle socket, std::uint32_t events, EventSource& source);
    void remove(SocketHandle socket);
    // An edge-triggered source whose write stopped short (it would have blocked) waits for the
    // socket to become writable again. epoll tells that edge by itself; WSAPoll reports levels,
    // so the Windows loop watches for it only from this call on.
#ifdef _WIN32
    void rearm_writable(SocketHandle socket);
#else
    void rearm_writable(SocketHandle) {}
#endif

    // Runs until stop(); after each batch of events the after-batch hooks run (deferred
    // clean-ups and output that collects over a batch).
    void run() {
        do {
            run_once(-1);
        } while (!_stopped);
    }
    // One batch: waits at most `timeout_ms` (-1: without limit) for events, handles them and
    // runs the hooks. Returns how many events were fetched.
    std::size_t run_once(int timeout_ms);
    // Ends run() after the current event; the rest of the batch is not handled.
    void stop() {
        _stopped = true;
    }
    void after_each_batch(std::function<void()> hook) {
        _hooks.push_back(std::move(hook));
    }

private:
    friend class Timer;

#ifdef _WIN32
    // A socket or a timer. Each registration has a generation of its own, which every event
    // of a batch carries, so an event fetched before its source was removed (or removed and
    // its slot given to another) is told from the current one and dropped.
    struct Registration {
        EventSource* source = nullptr;
        std::uint32_t generation = 0;
        SocketHandle socket = NO_SOCKET;  // NO_SOCKET: a timer
        std::uint32_t events = 0;
        bool write_armed = false;       // edge-triggered: watching for writable
        std::int64_t deadline_ns = -1;  // a timer's; -1: not armed
    };
    struct Fetched {
        std::size_t slot;
        std::uint32_t generation;
        std::uint32_t events;
    };

    std::size_t _register(SocketHandle socket, std::uint32_t events, EventSource& source);
    void _release(std::size_t slot);
    Registration* _registration_of(SocketHandle socket);
    std::size_t _add_timer(EventSource& timer);
    void _set_deadline(std::size_t slot, std::int64_t deadline_ns);
    void _remove_timer(std::size_t slot);
    int _poll_timeout_ms(int timeout_ms) const;
    void _fetch(int timeout_ms);

    std::vector<Registration> _registrations;  // by slot
    std::vector<std::size_t> _free_slots;
    std::unordered_map<SocketHandle, std::size_t> _slot_of;
    std::vector<Fetched> _batch;
#else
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
    std::vector<Registration> _registrations;  // by descriptor number
#endif
    bool _stopped = false;
    std::vector<std::function<void()>> _hooks;
};

}  // namespace toolkit
