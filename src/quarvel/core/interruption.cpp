#include "quarvel/core/interruption.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <thread>

#include "quarvel/core/debug_prompt.h"
#include "quarvel/core/interruption_host.h"
#include "quarvel/core/platform_errors.h"

namespace quarvel::interruption {
namespace {

std::atomic<int> g_signal{0};
std::atomic<bool> g_debug_requested{false};
std::atomic<std::thread::id> g_main_thread{};
thread_local int t_shield_depth = 0;

}  // namespace

void request_debug_prompt() {
    g_debug_requested = true;
}

void set_main_thread() {
    g_main_thread = std::this_thread::get_id();
}

bool interrupted() {
    return g_signal.load() != 0;
}

int signal_number() {
    return g_signal.load();
}

void raise_interrupt(int signal_number) {
    int expected = 0;
    // Only the first signal counts; later ones are dropped while the run unwinds.
    if (g_signal.compare_exchange_strong(expected, signal_number)) {
        wake_waits();
    }
}

Shield::Shield() {
    ++t_shield_depth;
}

Shield::~Shield() {
    --t_shield_depth;
}

bool shielded() {
    return t_shield_depth > 0;
}

void check() {
    if (shielded()) {
        return;
    }
    if (int sig = g_signal.load()) {
        throw Interrupted{sig};
    }
    if (g_debug_requested.load() && std::this_thread::get_id() == g_main_thread.load()) {
        g_debug_requested = false;
        run_debug_prompt();
        if (int sig = g_signal.load()) {
            throw Interrupted{sig};
        }
    }
}

}  // namespace quarvel::interruption

namespace quarvel {

Deadline deadline_after(double seconds) {
    // Waits come from settings without an upper bound; beyond a century they are endless in
    // practice, and converting more to the clock's nanoseconds would overflow.
    constexpr double LONGEST_WAIT_S = 100.0 * 365 * 24 * 3600;
    if (std::isnan(seconds) || seconds < 0) {
        seconds = 0;
    }
    return steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::min(seconds, LONGEST_WAIT_S)));
}

int poll_interruptible(std::vector<WaitItem>& fds, Deadline deadline) {
    // A shielded wait leaves the wake descriptor out, which stays readable after a signal.
    fds.push_back(
        wait_item(interruption::shielded() ? NO_WAIT_HANDLE : interruption::wake_handle()));
    struct PopWake {
        std::vector<WaitItem>& fds;
        ~PopWake() { fds.pop_back(); }
    } pop_wake{fds};
    for (;;) {
        interruption::check();
        int timeout_ms = -1;
        if (deadline) {
            auto left = *deadline - steady_now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                return 0;
            }
            // Round up so that a wait never ends a little before its deadline; a wait longer
            // than poll(2) takes is made of several.
            timeout_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
        }
        for (auto& item : fds) {
            clear_ready(item);
        }
        int ready = bound_clock().poll(fds.data(), fds.size(), timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw SystemError("wait", errno);
        }
        interruption::check();
        if (ready > 0) {
            return ready;
        }
    }
}

bool wait_readable(WaitHandle fd, Deadline deadline) {
    std::vector<WaitItem> fds{wait_item(fd)};
    return poll_interruptible(fds, deadline) > 0;
}

void interruptible_sleep(double seconds) {
    std::vector<WaitItem> none;
    poll_interruptible(none, deadline_after(seconds));
}

}  // namespace quarvel
