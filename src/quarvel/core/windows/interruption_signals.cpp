#include <windows.h>

#include <csignal>

#include "quarvel/core/interruption_host.h"
#include "quarvel/core/windows/windows_error.h"

// Console control events take the place of signals: the handler runs on a thread of its own,
// records the event as the signal it stands for and sets a manual-reset event that every wait
// waits on.
namespace quarvel::interruption {
namespace {

HANDLE make_wake_event() {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        throw windows_error("CreateEvent");
    }
    return event;
}

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            raise_interrupt(SIGINT);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            raise_interrupt(SIGTERM);
            // The process ends when this handler returns; holding on leaves the clean-ups the time
            // the system grants, until the run's own exit ends the process.
            Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

WaitHandle wake_handle() {
    static const HANDLE event = make_wake_event();
    return event;
}

void install() {
    wake_handle();
    set_main_thread();
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
        throw windows_error("SetConsoleCtrlHandler");
    }
}

void wake_waits() {
    SetEvent(wake_handle());
}

}  // namespace quarvel::interruption
