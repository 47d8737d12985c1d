/*
 * Waits on epoll and hands each ready event to the EventSource registered with its descriptor. The
 * kernel keeps only the source's address, so a source must outlive its registration. The hooks run
 * after each batch of up to 256 events, once its handlers are done.
 */
#include "common/event_loop.h"

#include <sys/epoll.h>

#include <array>
#include <cerrno>

#include "common/system_error.h"

namespace toolkit {

EventLoop::EventLoop() : _epoll(::epoll_create1(EPOLL_CLOEXEC)) {
    if (!_epoll) {
        throw SystemError("epoll_create1", errno);
    }
}

void EventLoop::add(int fd, std::uint32_t events, EventSource& source) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &source;
    if (::epoll_ctl(_epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        throw SystemError("epoll_ctl", errno);
    }
}

void EventLoop::modify(int fd, std::uint32_t events, EventSource& source) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &source;
    if (::epoll_ctl(_epoll.get(), EPOLL_CTL_MOD, fd, &event) != 0) {
        throw SystemError("epoll_ctl", errno);
    }
}

void EventLoop::remove(int fd) {
    ::epoll_ctl(_epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::run() {
    _running = true;
    std::array<epoll_event, 256> events{};
    while (_running) {
        const int ready = ::epoll_wait(_epoll.get(), events.data(), events.size(), -1);
        if (ready < 0) {
            // A signal handler cut the wait short; no events came, so the hooks are skipped too.
            if (errno == EINTR) {
                continue;
            }
            throw SystemError("epoll_wait", errno);
        }
        // Checking _running before each event means that a handler that stops the loop leaves the
        // rest of the batch undelivered; the hooks still run once more.
        for (int i = 0; i < ready && _running; ++i) {
            static_cast<EventSource*>(events[i].data.ptr)->on_events(events[i].events);
        }
        for (const auto& hook : _hooks) {
            hook();
        }
    }
}

}  // namespace toolkit
