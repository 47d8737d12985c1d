#include "common/timer.h"

#include "common/monotonic_clock.h"

namespace toolkit {

Timer::Timer(EventLoop& loop, std::function<void()> on_fire)
    : _loop(loop), _on_fire(std::move(on_fire)), _slot(_loop._add_timer(*this)) {}

Timer::~Timer() {
    _loop._remove_timer(_slot);
}

void Timer::fire_at(std::int64_t deadline_ns) {
    _interval_ns = 0;
    _deadline_ns = deadline_ns > 0 ? deadline_ns : 1;
    _loop._set_deadline(_slot, _deadline_ns);
}

void Timer::fire_every(std::int64_t interval_ns) {
    _interval_ns = interval_ns;
    _deadline_ns = monotonic_ns() + interval_ns;
    _loop._set_deadline(_slot, _deadline_ns);
}

// A periodic timer's next deadline follows from the last one, not from now; deadlines missed
// meanwhile fire once together, as a timerfd's expiration count does.
void Timer::on_events(std::uint32_t) {
    if (_interval_ns > 0) {
        const std::int64_t now = monotonic_ns();
        _deadline_ns += _interval_ns;
        if (_deadline_ns <= now) {
            _deadline_ns += (now - _deadline_ns) / _interval_ns * _interval_ns + _interval_ns;
        }
        _loop._set_deadline(_slot, _deadline_ns);
    }
    _on_fire();
}

}  // namespace toolkit
