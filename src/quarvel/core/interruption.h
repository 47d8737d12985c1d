#pragma once
// How SIGINT, SIGTERM, SIGHUP and SIGPIPE end every blocking wait of the program.
//
// The signals are blocked in every thread; one small thread takes them with sigwaitinfo,
// records the first one and makes `wake_handle()` ready for good. Every blocking wait
// waits on it beside its own and calls `check()`, which throws `Interrupted`;
// the run then unwinds through its RAII clean-ups to exit status 128 + n. Later signals
// are dropped, so clean-ups finish undisturbed. SIGUSR1 asks the main thread to pause in a
// debug prompt at its next `check()`.
//
// SIGHUP comes when the terminal or the SSH session to the host closes. SIGPIPE that a
// write raises is directed at the writing thread, where it stays blocked and harmless: the
// write fails with EPIPE instead, and the console turns that into raise_interrupt(SIGPIPE)
// (core/console.h); a SIGPIPE sent with kill unwinds like the others.
//
// On Windows, a console control handler takes their place: Ctrl+C and Ctrl+Break count as
// SIGINT; closing the console, logging off and shutting down count as SIGTERM.

#include <chrono>
#include <optional>
#include <vector>

#include "quarvel/core/clock.h"

namespace quarvel {

// Deliberately not a std::exception: no handler that converts failures may swallow it.
struct Interrupted {
    int signal_number;
};

namespace interruption {

// The signal that a console whose reader has gone stands for: SIGPIPE, whose number is 13 on
// every Linux and, by this constant, on Windows too (exit status 141).
inline constexpr int BROKEN_PIPE_SIGNAL = 13;

// Blocks SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGUSR1 and starts the signal thread. Call first
// thing in main, before any other thread exists, so that every thread inherits the mask.
void install();

// Ready from the first of those signals on; never drained.
WaitHandle wake_handle();

bool interrupted();
int signal_number();  // 0 while not interrupted

// Behaves as if the signal had arrived (tests, and code that must unwind the same way).
void raise_interrupt(int signal_number);

// Throws Interrupted once a signal arrived; on the main thread, runs the debug prompt
// when SIGUSR1 asked for it.
void check();

// Marks the calling thread as the one that may show the debug prompt.
void set_main_thread();

// While one exists on a thread, that thread's waits ignore a recorded signal: clean-ups that
// run after a signal (removing the settings override from the box) still get to talk
// to the box, bounded by their own timeouts.
class Shield {
public:
    Shield();
    ~Shield();
    Shield(const Shield&) = delete;
    Shield& operator=(const Shield&) = delete;
};

bool shielded();

}  // namespace interruption

using Deadline = std::optional<SteadyTime>;

Deadline deadline_after(double seconds);

// Waits on the given items plus the wake handle, until one is ready or the deadline of the
// bound clock (core/clock.h) passes (no deadline: wait without limit). Returns the number of
// ready items among `fds` (0 on timeout); throws Interrupted; retries on EINTR.
int poll_interruptible(std::vector<WaitItem>& fds, Deadline deadline);

// Waits until `fd` is readable; false when the deadline passed first.
bool wait_readable(WaitHandle fd, Deadline deadline);

void interruptible_sleep(double seconds);

}  // namespace quarvel
