/*
 * Wraps a Windows event that starts unsignalled and, once set, stays signalled, so later waits on
 * it return at once.
 */
#include "quarvel/core/wake_event.h"

#include <windows.h>

#include "quarvel/core/windows/windows_error.h"

namespace quarvel {

// A manual-reset event, never reset.
WakeEvent::WakeEvent() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (handle_ == nullptr) {
        throw windows_error("CreateEvent");
    }
}

WakeEvent::~WakeEvent() {
    CloseHandle(handle_);
}

void WakeEvent::set() noexcept {
    SetEvent(handle_);
}

}  // namespace quarvel
