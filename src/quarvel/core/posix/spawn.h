#pragma once
// Starting a child: the descriptors it gets, the program file its name resolves to, and the
// start itself (posix_spawn, or an own fork for a child bound to our end). What run_process
// and ChildProcess share.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "quarvel/core/unique_fd.h"

namespace quarvel {

// Both ends close-on-exec and above 0-2.
struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Pipe make_pipe();
UniqueFd open_null();

// Keeps our descriptors above 0-2, so that no dup2 onto a standard descriptor in the
// child ever meets its own source (or one that an earlier dup2 replaced).
UniqueFd above_standard_fds(UniqueFd fd);

void set_nonblocking(int fd);
UniqueFd open_pidfd(pid_t pid);

// The descriptors the child gets as 0, 1 and 2; -1 leaves ours (inherit).
struct StandardFds {
    int in = -1;
    int out = -1;
    int err = -1;
};

enum class ChildEnd {
    Own,     // the child may outlive us
    WithUs,  // SIGTERM from the kernel when we end (main thread only)
};

// Starts argv in its own process group with an empty signal mask and default actions for
// the signals we handle or ignore; only the given descriptors (above 0-2) reach it as 0-2.
// A bare program name is searched on the child's PATH. Returns the unreaped child's pid.
// Throws ProcessStartError when the program cannot be started (no child remains then).
pid_t spawn_child(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& environment, StandardFds fds,
                  ChildEnd end = ChildEnd::Own);

}  // namespace quarvel
