#pragma once
// Ending and reaping a child we started: its exit code, a signal to its process group, and a
// guard that kills and reaps it unless the caller takes it over.

#include <sys/types.h>

#include <utility>

namespace quarvel {

// The exit status of a wait status; minus the signal number when a signal ended the child.
int returncode_of(int status);

// Only while the child is unreaped: its pid, which is also its process group's id, cannot
// belong to anybody else then (a zombie keeps its pid).
void signal_group(pid_t pid, int signal_number);

// Blocks until the child has ended and returns its wait status; the child must be ours and
// unreaped.
int wait_for(pid_t pid);

// SIGKILL to the child's process group and to the child, then reaps it.
void kill_and_reap(pid_t pid) noexcept;

// Kills and reaps a started child unless the caller has taken it over.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (pid_ > 0) {
            kill_and_reap(pid_);
        }
    }
    void kill_now() { kill_and_reap(std::exchange(pid_, -1)); }
    int reap() { return wait_for(std::exchange(pid_, -1)); }
    pid_t pid() const { return pid_; }
    pid_t dismiss() { return std::exchange(pid_, -1); }

private:
    pid_t pid_;
};

}  // namespace quarvel
