#pragma once
// Child processes: the platform seam every part of the program uses to run a program.
// Programs start from an argument vector (never through a shell unless the job is a shell
// command line), in their own process group, with default signal dispositions and an
// empty signal mask, and with every descriptor of ours closed (close-on-exec everywhere).
// Every wait is interruptible (Interrupted propagates) and no child is left a zombie.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarvel/core/interruption.h"
#include "quarvel/core/platform_errors.h"

namespace quarvel {

// The program could not be started: errno ENOENT (missing) or EACCES (refused), or other.
// The second form: an output file of the child could not be opened, so the program was
// not started; program_missing() and start_refused() are then false whatever the errno.
class ProcessStartError : public SystemError {
public:
    ProcessStartError(const std::string& program, int error_number);
    ProcessStartError(const std::string& program, int error_number, const std::string& output_path);
    bool program_missing() const { return output_path_.empty() && error_number() == ENOENT; }
    bool start_refused() const { return output_path_.empty() && error_number() == EACCES; }
    // The output file that could not be opened; empty when the program itself failed.
    const std::string& output_path() const { return output_path_; }

private:
    std::string output_path_;
};

// A run_process call outlived its timeout; the child was killed and reaped.
class ProcessTimeout : public std::runtime_error {
public:
    ProcessTimeout(std::vector<std::string> argv, double timeout_s, std::string stdout_data,
                   std::string stderr_data);
    const std::vector<std::string>& argv() const { return argv_; }
    double timeout_s() const { return timeout_s_; }
    const std::string& stdout_data() const { return stdout_data_; }
    const std::string& stderr_data() const { return stderr_data_; }

private:
    std::vector<std::string> argv_;
    double timeout_s_;
    std::string stdout_data_;
    std::string stderr_data_;
};

// Far above anything the programs we run print (a box command's output travels through
// ssh's); one output beyond it ends the run_process call.
inline constexpr std::size_t MAX_CAPTURED_OUTPUT_BYTES = 64 * 1024 * 1024;

// A run_process child wrote more than MAX_CAPTURED_OUTPUT_BYTES to one of its outputs; the
// child was killed and reaped.
class ProcessOutputTooLarge : public std::runtime_error {
public:
    ProcessOutputTooLarge(const std::vector<std::string>& argv, const char* stream_name);
};

struct RunOptions {
    // Variables set (or replaced) for this child only, on top of our environment.
    std::map<std::string, std::string> environment;
    // Text written to the child's standard input; without it, stdin is /dev/null.
    std::optional<std::string> input;
    // Kill (SIGKILL to its process group) and reap the child after this many seconds.
    std::optional<double> timeout_s;
};

struct RunResult {
    // The exit status; minus the signal number when a signal ended the child.
    int returncode = 0;
    std::string stdout_data;
    std::string stderr_data;
};

// Runs a program to its end, its two output streams captured separately as bytes.
// A bare program name is searched on PATH (the child's PATH when the environment sets it).
// The run ends when the child has ended and both outputs reached end of file (a descendant
// that keeps them open holds the run up to its timeout).
// A child that does not read its input is no error. On timeout or Interrupted, SIGKILL
// goes to the child's process group and the child is reaped before the exception leaves.
// Throws ProcessStartError, ProcessTimeout, ProcessOutputTooLarge, Interrupted (after
// killing the child).
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs one command line through the host's shell (/bin/sh -c).
RunResult run_shell(const std::string& command_line, const RunOptions& options = {});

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
// main thread, which lives as long as the process. Not thread-safe: one owner calls poll()
// and terminate().
class ChildProcess {
public:
    // Main thread only. Throws ProcessStartError (also when an output file cannot be opened).
    static ChildProcess start(const std::vector<std::string>& argv,
                              const StartOptions& options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Without blocking: the exit code (minus the signal number) once the child has ended
    // (it is reaped then). Throws SystemError only when someone else reaped our child.
    std::optional<int> poll();
    // SIGTERM to the child's process group while the child is unreaped (a zombie keeps
    // its pid, so the group id cannot belong to anybody else); nothing once poll() has
    // seen the end. Never throws.
    void terminate();
    // Read ends of piped output (-1 when not piped); owned by this object. They are
    // blocking and close-on-exec: read them after poll(2) says they are readable.
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }

private:
    ChildProcess() = default;
    void release() noexcept;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::optional<int> returncode_;
};

}  // namespace quarvel
