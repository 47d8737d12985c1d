#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <thread>

#include "quarvel/core/interruption_host.h"
#include "quarvel/core/platform_errors.h"

// Signals are taken by one thread with sigwaitinfo; an eventfd is the wake descriptor.
namespace quarvel::interruption {
static_assert(BROKEN_PIPE_SIGNAL == SIGPIPE);

namespace {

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
            request_debug_prompt();
        } else {
            raise_interrupt(sig);
        }
    }
}

}  // namespace

WaitHandle wake_handle() {
    static const int fd = make_wake_fd();
    return fd;
}

void install() {
    wake_handle();
    set_main_thread();
    std::signal(SIGPIPE, SIG_DFL);  // blocked below; only a SIGPIPE sent with kill arrives
    sigset_t set = handled_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(signal_thread_main, set).detach();
}

void wake_waits() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_handle(), &one, sizeof one);
}

}  // namespace quarvel::interruption
