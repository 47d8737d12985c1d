/*
 * Drives a timerfd that the loop watches for readability. A one-shot expiry runs the handler first
 * and reads the count only if fire_at() was not called meanwhile; a periodic one reads first.
 */
#include "common/timer.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>

#include <cerrno>

#include "common/system_error.h"

namespace toolkit {

namespace {

// 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
timespec _timespec(std::int64_t ns) {
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

Timer::Timer(EventLoop& loop, std::function<void()> on_fire)
    : _loop(loop),
      _on_fire(std::move(on_fire)),
      _fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (!_fd) {
        throw SystemError("timerfd_create", errno);
    }
    _loop.add(_fd.get(), EPOLLIN, *this);
}

Timer::~Timer() {
    _loop.remove(_fd.get());
}

void Timer::fire_at(std::int64_t deadline_ns) {
    _periodic = false;
    _rearmed = true;
    itimerspec spec{};
    // A zero time would disarm the timerfd, so deadlines of 0 or less become 1 ns, long past.
    spec.it_value = _timespec(deadline_ns > 0 ? deadline_ns : 1);
    ::timerfd_settime(_fd.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

void Timer::fire_every(std::int64_t interval_ns) {
    _periodic = true;
    itimerspec spec{};
    // Relative to now: the first expiry comes after one whole interval.
    spec.it_value = _timespec(interval_ns);
    spec.it_interval = _timespec(interval_ns);
    ::timerfd_settime(_fd.get(), 0, &spec, nullptr);
}

// Re-arming clears the expiration count, so a one-shot timer that its handler re-arms needs no
// read: one system call less per frame on the pacing path.
void Timer::on_events(std::uint32_t) {
    if (!_periodic) {
        // Cleared before the handler, so that only a fire_at() made inside it counts.
        _rearmed = false;
        _on_fire();
        if (!_rearmed) {
            // Unread, the count would keep the descriptor readable and the loop would report it
            // again at once.
            _drain();
        }
        return;
    }
    if (_drain()) {
        _on_fire();
    }
}

bool Timer::_drain() {
    std::uint64_t expirations = 0;
    return ::read(_fd.get(), &expirations, sizeof expirations) == sizeof expirations;
}

}  // namespace toolkit
