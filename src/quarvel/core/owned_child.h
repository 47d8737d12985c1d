#pragma once
// A child process of ours as a value: its pid, and its pidfd while it is unreaped (on
// Windows its process handle and the job that holds its tree). Dropped unreaped, the child
// goes to the process-wide reaper, so no zombie remains.

#include <utility>

#include "quarvel/core/child_reaper.h"
#include "quarvel/core/process_id.h"
#include "quarvel/core/unique_fd.h"

namespace quarvel {

class OwnedChild {
public:
    OwnedChild() = default;
    OwnedChild(ProcessId pid, UniqueFd pidfd, UniqueFd job = {}) noexcept
        : pid_(pid), pidfd_(std::move(pidfd)), job_(std::move(job)) {}
    OwnedChild(OwnedChild&& other) noexcept
        : pid_(std::exchange(other.pid_, NO_PID)),
          pidfd_(std::move(other.pidfd_)),
          job_(std::move(other.job_)) {}
    OwnedChild& operator=(OwnedChild&& other) noexcept {
        if (this != &other) {
            hand_to_reaper();
            pid_ = std::exchange(other.pid_, NO_PID);
            pidfd_ = std::move(other.pidfd_);
            job_ = std::move(other.job_);
        }
        return *this;
    }
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;
    ~OwnedChild() { hand_to_reaper(); }

    // Stays the child's pid once it is reaped; -1 when there is none.
    ProcessId pid() const noexcept { return pid_; }
    // Unreaped, the pid cannot belong to anybody else (a zombie keeps it).
    bool unreaped() const noexcept { return static_cast<bool>(pidfd_); }
    // The pidfd (process handle), ready once the child has ended; and the job (Windows).
    WaitHandle end_handle() const noexcept { return pidfd_.get(); }
    WaitHandle job() const noexcept { return job_.get(); }
    // After waitpid has collected the child (or found it collected): nothing to hand over.
    void reaped() noexcept {
        pidfd_.reset();
        job_.reset();
    }

private:
    static constexpr ProcessId NO_PID = static_cast<ProcessId>(-1);

    void hand_to_reaper() noexcept {
        if (pidfd_) {
            child_reaper::adopt(pid_, pidfd_.release(), job_.release());
        }
    }

    ProcessId pid_ = NO_PID;
    UniqueFd pidfd_;
    UniqueFd job_;
};

}  // namespace quarvel
