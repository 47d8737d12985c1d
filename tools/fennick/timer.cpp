/*
 * Turns a timerfd into a callback run by the event loop: arming sets the descriptor's expiry, and
 * its readiness leads to `on_events`, which calls the function given at construction.
 */
#include "fennick/timer.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>

#include <cerrno>

#include "fennick/errors.h"

namespace fennick {

namespace {

timespec _timespec(std::int64_t ns) {
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

Timer::Timer(EventLoop& loop, std::function<void()> on_fire)
    : _loop(loop),
      _fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      _on_fire(std::move(on_fire)) {
    if (!_fd) {
        throw SystemError("timerfd_create", errno);
    }
    _loop.add(_fd.get(), EPOLLIN, *this);
}

Timer::~Timer() {
    _loop.remove(_fd.get());
}

void Timer::fire_at(std::int64_t deadline_ns) {
    itimerspec spec{};
    // A zero time would disarm the timerfd, so a deadline of 0 or less becomes 1 ns, long past,
    // and fires at once.
    spec.it_value = _timespec(deadline_ns > 0 ? deadline_ns : 1);
    ::timerfd_settime(_fd.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

void Timer::fire_every(std::int64_t interval_ns) {
    itimerspec spec{};
    spec.it_value = _timespec(interval_ns);
    // The first firing comes one full interval from now.
    spec.it_interval = _timespec(interval_ns);
    ::timerfd_settime(_fd.get(), 0, &spec, nullptr);
}

void Timer::on_events(std::uint32_t) {
    std::uint64_t expirations = 0;
    // The read clears the readiness; several missed expirations give one call, and a failed read
    // gives none.
    if (::read(_fd.get(), &expirations, sizeof expirations) == sizeof expirations) {
        _on_fire();
    }
}

}  // namespace fennick
