#include "common/event_loop.h"

#include <winsock2.h>
// After Winsock's header, which <windows.h> would otherwise replace with the old one.
#include <timeapi.h>
#include <windows.h>

#include <algorithm>
#include <limits>

#include "common/monotonic_clock.h"
#include "common/system_error.h"

namespace toolkit {

namespace {

constexpr std::int64_t MS_NS = 1'000'000;

short _poll_interest(std::uint32_t events, bool write_armed) {
    short interest = 0;
    if ((events & (EVENT_READABLE | EVENT_PEER_CLOSED)) != 0) {
        interest |= POLLRDNORM;
    }
    if ((events & EVENT_WRITABLE) != 0 && ((events & EVENT_EDGE) == 0 || write_armed)) {
        interest |= POLLWRNORM;
    }
    return interest;
}

// A peer's orderly close shows as POLLHUP; the source reads its end of stream as on Linux,
// where it comes as readable with the peer-closed bit.
std::uint32_t _events_of(short revents) {
    std::uint32_t events = 0;
    if ((revents & (POLLRDNORM | POLLRDBAND)) != 0) {
        events |= EVENT_READABLE;
    }
    if ((revents & POLLWRNORM) != 0) {
        events |= EVENT_WRITABLE;
    }
    if ((revents & POLLHUP) != 0) {
        events |= EVENT_READABLE | EVENT_PEER_CLOSED;
    }
    if ((revents & (POLLERR | POLLNVAL)) != 0) {
        events |= EVENT_ERROR;
    }
    return events;
}

// Windows' timer resolution is 15.6 ms unless a program asks for finer: a 33 ms frame would
// then come up to a tick late. Asked for once, for the whole process.
void _fine_timer_resolution() {
    static const bool asked = [] {
        ::timeBeginPeriod(1);
        return true;
    }();
    (void)asked;
}

}  // namespace

EventLoop::EventLoop() {
    start_winsock();
    _fine_timer_resolution();
}

void EventLoop::add(SocketHandle socket, std::uint32_t events, EventSource& source) {
    if (_slot_of.contains(socket)) {
        throw SystemError("add to the event loop", WSAEINVAL);
    }
    _slot_of[socket] = _register(socket, events, source);
}

void EventLoop::modify(SocketHandle socket, std::uint32_t events, EventSource& source) {
    Registration* registration = _registration_of(socket);
    if (registration == nullptr) {
        throw SystemError("modify in the event loop", WSAENOTSOCK);
    }
    registration->source = &source;
    registration->events = events;
    registration->write_armed = true;  // as a new registration with epoll reports the level
}

void EventLoop::remove(SocketHandle socket) {
    const auto found = _slot_of.find(socket);
    if (found == _slot_of.end()) {
        return;
    }
    _release(found->second);
    _slot_of.erase(found);
}

void EventLoop::rearm_writable(SocketHandle socket) {
    if (Registration* registration = _registration_of(socket)) {
        registration->write_armed = true;
    }
}

std::size_t EventLoop::run_once(int timeout_ms) {
    _stopped = false;
    _fetch(_poll_timeout_ms(timeout_ms));
    const std::size_t fetched = _batch.size();
    for (std::size_t i = 0; i < _batch.size() && !_stopped; ++i) {
        const Fetched event = _batch[i];
        Registration& registration = _registrations[event.slot];
        if (registration.generation != event.generation || registration.source == nullptr) {
            continue;  // removed within this batch
        }
        if ((event.events & EVENT_WRITABLE) != 0 && (registration.events & EVENT_EDGE) != 0) {
            registration.write_armed = false;  // told once, until the source asks again
        }
        registration.source->on_events(event.events);
    }
    _batch.clear();
    for (const auto& hook : _hooks) {
        hook();
    }
    return fetched;
}

std::size_t EventLoop::_register(SocketHandle socket, std::uint32_t events, EventSource& source) {
    std::size_t slot = _registrations.size();
    if (_free_slots.empty()) {
        _registrations.emplace_back();
    } else {
        slot = _free_slots.back();
        _free_slots.pop_back();
    }
    Registration& registration = _registrations[slot];
    ++registration.generation;  // a new registration, whatever the slot held before
    registration.source = &source;
    registration.socket = socket;
    registration.events = events;
    registration.write_armed = true;
    registration.deadline_ns = -1;
    return slot;
}

void EventLoop::_release(std::size_t slot) {
    Registration& registration = _registrations[slot];
    registration.source = nullptr;
    registration.socket = NO_SOCKET;
    registration.deadline_ns = -1;
    ++registration.generation;
    _free_slots.push_back(slot);
}

EventLoop::Registration* EventLoop::_registration_of(SocketHandle socket) {
    const auto found = _slot_of.find(socket);
    return found == _slot_of.end() ? nullptr : &_registrations[found->second];
}

std::size_t EventLoop::_add_timer(EventSource& timer) {
    return _register(NO_SOCKET, EVENT_READABLE, timer);
}

void EventLoop::_set_deadline(std::size_t slot, std::int64_t deadline_ns) {
    _registrations[slot].deadline_ns = deadline_ns;
}

void EventLoop::_remove_timer(std::size_t slot) {
    _release(slot);
}

// The caller's limit, or less when a timer falls due earlier; rounded up to whole
// milliseconds, so that a timer is never handled before its deadline.
int EventLoop::_poll_timeout_ms(int timeout_ms) const {
    std::int64_t nearest = -1;
    for (const Registration& registration : _registrations) {
        if (registration.source != nullptr && registration.deadline_ns >= 0 &&
            (nearest < 0 || registration.deadline_ns < nearest)) {
            nearest = registration.deadline_ns;
        }
    }
    if (nearest < 0) {
        return timeout_ms;
    }
    const std::int64_t left_ns = std::max<std::int64_t>(nearest - monotonic_ns(), 0);
    const std::int64_t left_ms =
        std::min<std::int64_t>((left_ns + MS_NS - 1) / MS_NS, std::numeric_limits<int>::max());
    return timeout_ms < 0 ? static_cast<int>(left_ms)
                          : static_cast<int>(std::min<std::int64_t>(left_ms, timeout_ms));
}

void EventLoop::_fetch(int timeout_ms) {
    std::vector<WSAPOLLFD> polled;
    std::vector<std::size_t> slots;
    for (std::size_t slot = 0; slot < _registrations.size(); ++slot) {
        const Registration& registration = _registrations[slot];
        if (registration.source == nullptr || registration.socket == NO_SOCKET) {
            continue;
        }
        const short interest = _poll_interest(registration.events, registration.write_armed);
        // Errors and hang-ups are reported whatever is asked for; a socket asked for nothing
        // stays in the set for them, as with epoll.
        polled.push_back({static_cast<SOCKET>(registration.socket), interest, 0});
        slots.push_back(slot);
    }
    if (polled.empty()) {
        // WSAPoll refuses an empty set: only timers, if any, can end the wait.
        if (timeout_ms != 0) {
            ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
        }
    } else {
        const int ready = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout_ms);
        if (ready == SOCKET_ERROR) {
            throw SystemError("WSAPoll", ::WSAGetLastError());
        }
        for (std::size_t i = 0; i < polled.size() && ready > 0; ++i) {
            if (polled[i].revents != 0) {
                const std::size_t slot = slots[i];
                _batch.push_back(
                    {slot, _registrations[slot].generation, _events_of(polled[i].revents)});
            }
        }
    }
    // Timers that are due join the batch; each fires once and stays unarmed until set again.
    const std::int64_t now = monotonic_ns();
    for (std::size_t slot = 0; slot < _registrations.size(); ++slot) {
        Registration& registration = _registrations[slot];
        if (registration.source != nullptr && registration.deadline_ns >= 0 &&
            registration.deadline_ns <= now) {
            registration.deadline_ns = -1;
            _batch.push_back({slot, registration.generation, EVENT_READABLE});
        }
    }
}

}  // namespace toolkit
