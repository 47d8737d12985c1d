#pragma once
// A signal that one thread sets and another thread's wait wakes on (wait_readable with
// `handle()`). Once set it stays set.

#include "quarvel/core/wait_item.h"

namespace quarvel {

class WakeEvent {
public:
    // Throws SystemError when the host has none to give.
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    void set() noexcept;
    WaitHandle handle() const noexcept { return handle_; }

private:
    WaitHandle handle_;
};

}  // namespace quarvel
