#pragma once
// The process-wide reaper of children nobody waits for any more.
//
// A ChildProcess dropped while its child may still run hands the child here. One
// background thread, started on first use with every signal blocked, polls the pidfds of
// the children it was given and collects each exit status with waitpid as soon as its
// pidfd turns readable, so no child stays a zombie. The reaper never signals a child and
// never waits for a child it was not given (no waitpid(-1)); the exit statuses are dropped.

#include <sys/types.h>

namespace quarvel::child_reaper {

// Takes over `pid`, an unreaped child of this process, and `pidfd`, its pidfd (owned and
// closed by the reaper from now on; without one, only an immediate reap is tried). Never
// throws: if the reaper cannot work (no thread, no memory), the pidfd is closed and the
// child is left to be collected when we exit.
void adopt(pid_t pid, int pidfd) noexcept;

}  // namespace quarvel::child_reaper
