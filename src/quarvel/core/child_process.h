#pragma once
// Child processes: the platform seam every part of the program uses to run a program.
// Programs start from an argument vector (never through a shell unless the job is a shell
// command line), in their own process group, with default signal dispositions and an
// empty signal mask, and with every descriptor of ours closed (close-on-exec everywhere).
// Every wait is interruptible (Interrupted propagates) and no child is left a zombie.

#include <sys/types.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarvel/core/interruption.h"
#include "quarvel/core/platform_errors.h"

namespace quarvel {

// The program could not be started: errno ENOENT (missing) or EACCES (refused), or other.
class ProcessStartError : public SystemError {
public:
    ProcessStartError(const std::string& program, int error_number);
    bool program_missing() const { return error_number() == ENOENT; }
    bool start_refused() const { return error_number() == EACCES; }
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
// Throws ProcessStartError, ProcessTimeout, Interrupted (after killing the child).
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs one command line through the host's shell (/bin/sh -c).
RunResult run_shell(const std::string& command_line, const RunOptions& options = {});

// Where a long-running child's output goes.
struct OutputRoute {
    enum class Kind { Null, Pipe, File, Inherit };
    Kind kind = Kind::Null;
    std::string path;  // for File: created or emptied on start
    static OutputRoute null() { return {Kind::Null, {}}; }
    static OutputRoute pipe() { return {Kind::Pipe, {}}; }
    static OutputRoute file(std::string path) { return {Kind::File, std::move(path)}; }
    static OutputRoute inherit() { return {Kind::Inherit, {}}; }
};

struct StartOptions {
    std::map<std::string, std::string> environment;
    OutputRoute stdout_route = OutputRoute::null();
    OutputRoute stderr_route = OutputRoute::null();
};

// A long-running child (the load tools). Never waits for the child on its own: the
// destructor only hands a child that may still run to a reaper, so no zombie remains.
class ChildProcess {
public:
    // Throws ProcessStartError (also when an output file cannot be opened).
    static ChildProcess start(const std::vector<std::string>& argv,
                              const StartOptions& options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Without blocking: the exit code (minus the signal number) once the child has ended.
    std::optional<int> poll();
    // SIGTERM to the child's process group; nothing when it has already ended.
    void terminate();
    // Read ends of piped output (-1 when not piped); owned by this object.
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
