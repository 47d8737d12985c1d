/*
 * Builds the wake signal on an eventfd owned from constructor to destructor.
 */
#include "quarvel/core/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "quarvel/core/platform_errors.h"

namespace quarvel {

// An eventfd: readable once written, and never drained.
WakeEvent::WakeEvent() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (handle_ < 0) {
        throw SystemError("eventfd", errno);
    }
}

WakeEvent::~WakeEvent() {
    ::close(handle_);
}

void WakeEvent::set() noexcept {
    std::uint64_t one = 1;
    // A full counter makes this fail with EAGAIN, but the descriptor is readable by then anyway.
    [[maybe_unused]] auto written = ::write(handle_, &one, sizeof one);
}

}  // namespace quarvel
