#include "common/signal_watch.h"

#include <winsock2.h>
// After Winsock's header, which <windows.h> would otherwise replace with the old one.
#include <windows.h>

#include <atomic>

#include "common/socket_pair.h"

namespace toolkit {

namespace {

// The console control handler runs on a thread of its own: it records the end and wakes the
// loop through the watch's socket, when there is one yet.
std::atomic<bool> ended{false};
std::atomic<SocketHandle> waker{NO_SOCKET};

void _wake() {
    const SocketHandle socket = waker.load();
    if (socket != NO_SOCKET) {
        const char byte = 1;
        ::send(static_cast<SOCKET>(socket), &byte, 1, 0);
    }
}

BOOL WINAPI _on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            ended = true;
            _wake();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends as soon as this returns: held here, so the loop can close the
            // sockets and flush the frame log in the time the system grants; main's return
            // ends this thread too.
            ended = true;
            _wake();
            ::Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void block_end_signals() {
    ::SetConsoleCtrlHandler(_on_console_event, TRUE);
}

SignalWatch::SignalWatch(EventLoop& loop) : _loop(loop) {
    auto [woken, waker_end] = socket_pair();
    _woken = std::move(woken);
    _waker = std::move(waker_end);
    _loop.add(_woken.get(), EVENT_READABLE, *this);
    waker = _waker.get();
    if (ended) {
        _wake();  // asked to end before the watch was there
    }
}

SignalWatch::~SignalWatch() {
    waker = NO_SOCKET;
    _loop.remove(_woken.get());
}

void SignalWatch::on_events(std::uint32_t) {
    char bytes[16];
    if (::recv(static_cast<SOCKET>(_woken.get()), bytes, sizeof bytes, 0) > 0 && ended) {
        _loop.stop();
    }
}

}  // namespace toolkit
