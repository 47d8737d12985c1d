#pragma once
// Starting a child on Windows: the program file its name resolves to, its command line, the
// handles it inherits (its three standard handles and nothing else) and the job that holds
// it and its descendants. What run_process and ChildProcess share on Windows.

#include <map>
#include <string>
#include <vector>

#include "quarvel/core/process_id.h"
#include "quarvel/core/unique_fd.h"

namespace quarvel {

// The handles the child gets as standard input, output and error; NO_WAIT_HANDLE gives it
// none. Ours stay ours: the child gets copies.
struct StandardHandles {
    WaitHandle in = NO_WAIT_HANDLE;
    WaitHandle out = NO_WAIT_HANDLE;
    WaitHandle err = NO_WAIT_HANDLE;
};

enum class ChildEnd {
    Own,     // the child and its descendants may outlive us
    WithUs,  // its job ends them when the last handle to it closes, at our end at the latest
};

struct SpawnedChild {
    ProcessId pid = 0;
    UniqueFd process;  // signalled once the child has ended
    UniqueFd job;      // the child and every process it starts
};

// The exit code that a kill (a timeout, an interruption, a failed start) gives the tree.
inline constexpr unsigned KILLED_EXIT_CODE = 137;

// Starts argv in its own job and console process group (Ctrl+C of the console does not reach
// it). A program without a directory is searched on the child's PATH, with ".exe" added when
// it has no extension. Throws ProcessStartError when the program cannot be started (no
// child remains then).
SpawnedChild spawn_child(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment,
                         StandardHandles handles, ChildEnd end);

// As spawn_child, with a command line made by the caller (the host's shell takes its own).
SpawnedChild spawn_command_line(const std::string& program, const std::string& command_line,
                                const std::map<std::string, std::string>& environment,
                                StandardHandles handles, ChildEnd end);

// Ends the job's processes; nothing happens when they have all ended. Never throws.
void terminate_job(WaitHandle job, unsigned exit_code) noexcept;

// Kills the child's tree and waits (a bounded while) until the child has ended.
void kill_and_wait(SpawnedChild& child) noexcept;

// The exit code of an ended child.
int exit_code_of(WaitHandle process);

}  // namespace quarvel
