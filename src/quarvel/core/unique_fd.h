#pragma once
// One owned file descriptor (a HANDLE on Windows), closed when the owner goes.

#include <utility>

#include "quarvel/core/wait_item.h"

namespace quarvel {

// Closes a descriptor or handle of ours. A failed close is not retried: on Linux the
// descriptor is gone even after EINTR, and a HANDLE is gone after CloseHandle either way.
void close_handle(WaitHandle handle) noexcept;

// Holds NO_WAIT_HANDLE when empty (-1; on Windows a null handle, never INVALID_HANDLE_VALUE).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(WaitHandle fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    WaitHandle get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ != NO_WAIT_HANDLE; }

    // Gives up ownership without closing.
    WaitHandle release() noexcept { return std::exchange(fd_, NO_WAIT_HANDLE); }

    // Closes the descriptor held (if any) and takes `fd`.
    void reset(WaitHandle fd = NO_WAIT_HANDLE) noexcept {
        WaitHandle old = std::exchange(fd_, fd);
        if (old != NO_WAIT_HANDLE) {
            close_handle(old);
        }
    }

private:
    WaitHandle fd_ = NO_WAIT_HANDLE;
};

}  // namespace quarvel
