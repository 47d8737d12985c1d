/*
 * Waits on epoll and hands each event to the source registered for its descriptor. Registrations
 * sit in a vector indexed by descriptor number, and the token given to epoll carries that number
 * with the registration's generation. Dispatch compares the two generations, which is how events
 * that outlived their registration are dropped. Hooks run once the batch is done.
 */
#include "common/event_loop.h"

#include <sys/epoll.h>

#include <array>
#include <cerrno>

#include "common/system_error.h"

namespace toolkit {

namespace {

// Generation in the upper half, descriptor in the lower: descriptor 5 at generation 2 gives
// 0x0000000200000005. _dispatch takes it apart again.
std::uint64_t _token(int fd, std::uint32_t generation) {
    return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(fd);
}

void _control(int epoll, int operation, int fd, std::uint32_t events, std::uint64_t token) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    if (::epoll_ctl(epoll, operation, fd, &event) != 0) {
        throw SystemError("epoll_ctl", errno);
    }
}

}  // namespace

EventLoop::EventLoop() : _epoll(::epoll_create1(EPOLL_CLOEXEC)) {
    if (!_epoll) {
        throw SystemError("epoll_create1", errno);
    }
}

void EventLoop::add(int fd, std::uint32_t events, EventSource& source) {
    Registration& registration = _registration(fd);
    // The source is set only after epoll has accepted the descriptor, so a throw leaves the entry
    // empty.
    registration.source = nullptr;
    ++registration.generation;  // a new registration, whatever the number was used for before
    _control(_epoll.get(), EPOLL_CTL_ADD, fd, events, _token(fd, registration.generation));
    registration.source = &source;
}

void EventLoop::modify(int fd, std::uint32_t events, EventSource& source) {
    Registration& registration = _registration(fd);
    // The generation stays, so events already fetched still count and go to the source set below.
    _control(_epoll.get(), EPOLL_CTL_MOD, fd, events, _token(fd, registration.generation));
    registration.source = &source;
}

void EventLoop::remove(int fd) {
    if (fd >= 0 && static_cast<std::size_t>(fd) < _registrations.size()) {
        Registration& registration = _registrations[static_cast<std::size_t>(fd)];
        registration.source = nullptr;
        // Outdates the tokens of events already fetched in this batch.
        ++registration.generation;
    }
    ::epoll_ctl(_epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
}

std::size_t EventLoop::run_once(int timeout_ms) {
    // Forgets an earlier stop(): one called before run() does not keep it from waiting.
    _stopped = false;
    std::array<epoll_event, 256> events{};
    const int ready =
        ::epoll_wait(_epoll.get(), events.data(), static_cast<int>(events.size()), timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) {
            // An interrupted wait counts as an empty batch and skips the hooks; run() simply waits
            // again.
            return 0;
        }
        throw SystemError("epoll_wait", errno);
    }
    for (int i = 0; i < ready && !_stopped; ++i) {
        _dispatch(events[static_cast<std::size_t>(i)].data.u64,
                  events[static_cast<std::size_t>(i)].events);
    }
    // The hooks run even when stop() cut the batch short or the wait timed out.
    for (const auto& hook : _hooks) {
        hook();
    }
    return static_cast<std::size_t>(ready);
}

EventLoop::Registration& EventLoop::_registration(int fd) {
    if (fd < 0) {
        throw SystemError("epoll_ctl", EBADF);
    }
    const auto index = static_cast<std::size_t>(fd);
    if (index >= _registrations.size()) {
        // Growing may move the entries, so a reference from an earlier call must not be kept
        // across this one.
        _registrations.resize(index + 1);
    }
    return _registrations[index];
}

void EventLoop::_dispatch(std::uint64_t token, std::uint32_t events) {
    const auto index = static_cast<std::size_t>(token & 0xFFFFFFFFU);
    const auto generation = static_cast<std::uint32_t>(token >> 32);
    if (index >= _registrations.size()) {
        return;
    }
    const Registration& registration = _registrations[index];
    if (registration.generation == generation && registration.source != nullptr) {
        // The entry is not touched after this call, as the handler may add a descriptor and move
        // the vector.
        registration.source->on_events(events);
    }
}

}  // namespace toolkit
