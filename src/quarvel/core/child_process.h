#pragma once
// Child processes: the platform seam every part of the program uses to run a program.
// Programs start from an argument vector (never through a shell unless the job is a shell
// command line), in their own process group, with default signal dispositions and an
// empty signal mask, and with every descriptor of ours closed (close-on-exec everywhere).
// Every wait is interruptible (Interrupted propagates) and no child is left a zombie.
//
// This header: the long-running children (the load tools). A program run to its end with
// its output captured: run_process.h.
//
// On Windows, the same from CreateProcessW: the argument vector becomes a command line that
// the child's runtime splits back into the same arguments, only the child's three standard
// handles are inherited, each child and its descendants run in a job object of their own
// (ending the job ends them all), and the pipes are named pipes read with overlapped I/O, so
// that a wait can wait on them (core/windows/pipe_io.h).

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarvel/core/interruption.h"
#include "quarvel/core/owned_child.h"
#include "quarvel/core/process_errors.h"
#include "quarvel/core/process_id.h"
#include "quarvel/core/unique_fd.h"

namespace quarvel {

// Where a long-running child's output goes.
struct OutputRoute {
    enum class Kind { Null, Pipe, File, Inherit };
    Kind kind = Kind::Null;
    std::string path;  // for File: created or emptied on start
    // For Pipe: the capacity asked for, in bytes, when it is to be larger than the system's
    // default (64 KiB); the default stays where the system refuses. 0: the default.
    size_t pipe_capacity = 0;
    static OutputRoute null() { return {Kind::Null, {}}; }
    static OutputRoute pipe(size_t capacity = 0) { return {Kind::Pipe, {}, capacity}; }
    static OutputRoute file(std::string path) { return {Kind::File, std::move(path)}; }
    static OutputRoute inherit() { return {Kind::Inherit, {}}; }
};

// The exit code of a Windows child that terminate() ended, as 128 + SIGTERM tells a shell
// that a signal ended a program.
inline constexpr int TERMINATED_EXIT_CODE = 143;

struct StartOptions {
    std::map<std::string, std::string> environment;
    OutputRoute stdout_route = OutputRoute::null();
    OutputRoute stderr_route = OutputRoute::null();
};

// A long-running child (the load tools). Never waits for the child on its own: the
// destructor sends no signal, closes the piped ends and hands a child that may still run
// to a process-wide reaper thread, so no zombie remains. Standard input is /dev/null
// (the child leads a background process group, where reading the terminal would stop it).
// The child never outlives us: the kernel sends it SIGTERM when we end, also by SIGKILL.
// That signal is tied to the thread that started the child, so children start only on the
// main thread, which lives as long as the process. (On Windows the child's job ends it
// with us: the job is killed when its last handle closes.) Not thread-safe: one owner calls
// poll() and terminate().
class ChildProcess {
public:
    // Main thread only. Throws ProcessStartError (also when an output file cannot be opened).
    static ChildProcess start(const std::vector<std::string>& argv,
                              const StartOptions& options = {});

    ProcessId pid() const { return child_.pid(); }
    // Without blocking: the exit code (minus the signal number) once the child has ended
    // (it is reaped then). Throws SystemError only when someone else reaped our child.
    std::optional<int> poll();
    // SIGTERM to the child's process group while the child is unreaped (a zombie keeps
    // its pid, so the group id cannot belong to anybody else); nothing once poll() has
    // seen the end. Never throws. On Windows: the whole job ends (TerminateJobObject), the
    // tool and its children, with exit code TERMINATED_EXIT_CODE.
    void terminate();
    // Read ends of piped output (NO_WAIT_HANDLE when not piped); owned by this object. They
    // are blocking and close-on-exec: read them after poll(2) says they are readable, or
    // through core/pipe_input.h, which also reads them on Windows (overlapped reads).
    WaitHandle stdout_fd() const { return stdout_fd_.get(); }
    WaitHandle stderr_fd() const { return stderr_fd_.get(); }

private:
    ChildProcess() = default;

    // Declared first, so that it goes last: the piped ends are closed before the child is
    // handed to the reaper.
    OwnedChild child_;
    UniqueFd stdout_fd_;
    UniqueFd stderr_fd_;
    std::optional<int> returncode_;
};

}  // namespace quarvel
