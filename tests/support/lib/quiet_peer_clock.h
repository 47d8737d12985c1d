#pragma once
// A clock for tests whose code waits on a socket that a test thread serves, and waits out a
// limit there: the serving side says when it has gone quiet (announce_quiet), and a wait on
// that connection with nothing to read then moves the clock on to its end at once, instead of
// lasting its time. Every other wait takes real time at the real pace, so a peer that does
// answer always has its full limit to do it, on a loaded machine too. Bound process-wide while
// the object lives (core/clock.h).

#include <atomic>
#include <chrono>
#include <optional>

#include "quarvel/core/clock.h"

namespace quarvel {

class QuietPeerClock final : public Clock {
public:
    QuietPeerClock();
    ~QuietPeerClock() override;
    QuietPeerClock(const QuietPeerClock&) = delete;
    QuietPeerClock& operator=(const QuietPeerClock&) = delete;

    SteadyTime steady_now() const override;
    WallTime wall_now() const override;
    int poll(pollfd* fds, nfds_t count, int timeout_ms) override;

    // How far the clock has been moved on past the real time.
    std::chrono::nanoseconds skipped() const;
    // How many waits ended at once on a quiet peer.
    int quiet_timeouts() const { return quiet_timeouts_; }

private:
    Clock* previous_;
    std::atomic<std::chrono::nanoseconds::rep> skipped_ns_{0};
    std::atomic<int> quiet_timeouts_{0};
};

// Called by the serving side of `fd`, a connected TCP socket, once it has sent everything it
// is going to send for `how_long` (no value: until the connection ends), whatever it is sent.
void announce_quiet(int fd, std::optional<std::chrono::nanoseconds> how_long = std::nullopt);
// Called before the serving side closes `fd`.
void forget_quiet(int fd);

}  // namespace quarvel
