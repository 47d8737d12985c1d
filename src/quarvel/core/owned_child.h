#pragma once
// A child process of ours as a value: its pid, and its pidfd while it is unreaped. Dropped
// unreaped, the child goes to the process-wide reaper, so no zombie remains.

#include <sys/types.h>

#include <utility>

#include "quarvel/core/child_reaper.h"
#include "quarvel/core/unique_fd.h"

namespace quarvel {

class OwnedChild {
public:
    OwnedChild() = default;
    OwnedChild(pid_t pid, UniqueFd pidfd) noexcept : pid_(pid), pidfd_(std::move(pidfd)) {}
    OwnedChild(OwnedChild&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}
    OwnedChild& operator=(OwnedChild&& other) noexcept {
        if (this != &other) {
            hand_to_reaper();
            pid_ = std::exchange(other.pid_, -1);
            pidfd_ = std::move(other.pidfd_);
        }
        return *this;
    }
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;
    ~OwnedChild() { hand_to_reaper(); }

    // Stays the child's pid once it is reaped; -1 when there is none.
    pid_t pid() const noexcept { return pid_; }
    // Unreaped, the pid cannot belong to anybody else (a zombie keeps it).
    bool unreaped() const noexcept { return static_cast<bool>(pidfd_); }
    // After waitpid has collected the child (or found it collected): nothing to hand over.
    void reaped() noexcept { pidfd_.reset(); }

private:
    void hand_to_reaper() noexcept {
        if (pidfd_) {
            child_reaper::adopt(pid_, pidfd_.release());
        }
    }

    pid_t pid_ = -1;
    UniqueFd pidfd_;
};

}  // namespace quarvel
