// A timer of the event loop on the monotonic clock (a timerfd on Linux, a deadline the loop
// holds on Windows): absolute deadlines, so pacing never drifts with the time the handlers take.
#pragma once

#include <cstdint>
#include <functional>

#include "common/event_loop.h"

namespace toolkit {

class Timer : public EventSource {
public:
    Timer(EventLoop& loop, std::function<void()> on_fire);
    ~Timer() override;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Fires once at `deadline_ns` of the monotonic clock (at once if it has passed).
    void fire_at(std::int64_t deadline_ns);
    // Fires every `interval_ns` from now on.
    void fire_every(std::int64_t interval_ns);

    void on_events(std::uint32_t events) override;

private:
    EventLoop& _loop;
    std::function<void()> _on_fire;
#ifdef _WIN32
    std::size_t _slot;
    std::int64_t _deadline_ns = -1;
    std::int64_t _interval_ns = 0;  // 0: once
#else
    bool _drain();  // reads the expiration count; true when the timer had expired

    FileDescriptor _fd;
    bool _periodic = false;
    bool _rearmed = false;  // fire_at() ran during the handler
#endif
};

}  // namespace toolkit
