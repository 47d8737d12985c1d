#include "quarvel/core/interruption.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <thread>

#include "quarvel/core/debug_prompt.h"
#include "quarvel/core/platform_errors.h"

namespace quarvel::interruption {
namespace {

std::atomic<int> g_signal{0};
std::atomic<bool> g_debug_requested{false};
std::atomic<std::thread::id> g_main_thread{};
thread_local int t_shield_depth = 0;

int make_wake_fd() {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        throw SystemError("eventfd", errno);
    }
    return fd;
}

bool ignored_from_start(int signal_number) {
    struct sigaction current {};
    return ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Started with nohup: the user asked for a run that outlives the terminal. (A blocked
    // signal is queued even when ignored, so it must stay out of the set.)
    if (!ignored_from_start(SIGHUP)) {
        sigaddset(&set, SIGHUP);
    }
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGUSR1);
    return set;
}

void signal_thread_main(sigset_t set) {
    for (;;) {
        siginfo_t info;
        int sig = sigwaitinfo(&set, &info);
        if (sig < 0) {
            continue;
        }
        if (sig == SIGUSR1) {
            g_debug_requested = true;
        } else {
            raise_interrupt(sig);
        }
    }
}

}  // namespace

int wake_fd() {
    static const int fd = make_wake_fd();
    return fd;
}

void install() {
    wake_fd();
    set_main_thread();
    std::signal(SIGPIPE, SIG_DFL);  // blocked below; only a SIGPIPE sent with kill arrives
    sigset_t set = handled_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(signal_thread_main, set).detach();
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
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd(), &one, sizeof one);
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

int poll_interruptible(std::vector<pollfd>& fds, Deadline deadline) {
    // A shielded wait leaves the wake descriptor out, which stays readable after a signal.
    fds.push_back({interruption::shielded() ? -1 : interruption::wake_fd(), POLLIN, 0});
    struct PopWake {
        std::vector<pollfd>& fds;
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
        for (auto& p : fds) {
            p.revents = 0;
        }
        int ready = bound_clock().poll(fds.data(), fds.size(), timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw SystemError("poll", errno);
        }
        interruption::check();
        if (ready > 0) {
            return ready;
        }
    }
}

bool wait_readable(int fd, Deadline deadline) {
    std::vector<pollfd> fds{{fd, POLLIN, 0}};
    return poll_interruptible(fds, deadline) > 0;
}

void interruptible_sleep(double seconds) {
    std::vector<pollfd> none;
    poll_interruptible(none, deadline_after(seconds));
}

}  // namespace quarvel
