#pragma once
// The process-wide reaper of children nobody waits for any more.
//
// A ChildProcess dropped while its child may still run hands the child here. One
// background thread, started on first use with every signal blocked, polls the pidfds of
// the children it was given and collects each exit status with waitpid as soon as its
// pidfd turns readable, so no child stays a zombie. The reaper never signals a child and
// never waits for a child it was not given (no waitpid(-1)); the exit statuses are dropped.
//
// On Windows there are no zombies, but the child's job must stay open while the child runs
// (closing it ends the child's tree): the thread waits on the process handles and closes
// each process handle and its job once the process has ended.

#include "quarvel/core/process_id.h"
#include "quarvel/core/wait_item.h"

namespace quarvel::child_reaper {

// Takes over `pid`, an unreaped child of this process, and `end_handle`, its pidfd (on
// Windows its process handle), and `job`, the job of its tree (Windows only; NO_WAIT_HANDLE
// on POSIX hosts), all owned and closed by the reaper from now on; without an end handle,
// only an immediate reap is tried. Never throws: if the reaper cannot work (no thread, no
// memory), the handles are closed and the child is left to be collected when we exit.
void adopt(ProcessId pid, WaitHandle end_handle, WaitHandle job = NO_WAIT_HANDLE) noexcept;

}  // namespace quarvel::child_reaper
