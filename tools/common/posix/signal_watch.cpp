/*
 * Turns the end signals into a readable descriptor whose event stops the loop. Blocking and
 * watching use the same signal set, and blocking must come first, or a signal takes its default
 * action instead of waiting to be read.
 */
#include "common/signal_watch.h"

#include <sys/epoll.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <csignal>

#include "common/system_error.h"

namespace toolkit {

namespace {

sigset_t _end_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    return signals;
}

}  // namespace

void block_end_signals() {
    const sigset_t signals = _end_signals();
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a gone peer is an error return, never a signal
}

SignalWatch::SignalWatch(EventLoop& loop) : _loop(loop) {
    const sigset_t signals = _end_signals();
    _fd = FileDescriptor(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!_fd) {
        throw SystemError("signalfd", errno);
    }
    _loop.add(_fd.get(), EPOLLIN, *this);
}

SignalWatch::~SignalWatch() {
    // Runs before the member _fd closes the descriptor, as the loop requires.
    _loop.remove(_fd.get());
}

void SignalWatch::on_events(std::uint32_t) {
    signalfd_siginfo info{};
    // Takes one signal; another still pending keeps the descriptor readable.
    if (::read(_fd.get(), &info, sizeof info) == sizeof info) {
        _loop.stop();
    }
}

}  // namespace toolkit
