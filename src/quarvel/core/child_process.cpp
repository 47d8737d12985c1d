#include "quarvel/core/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <string_view>
#include <utility>

#include "quarvel/core/child_reaper.h"
#include "quarvel/core/numbers.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/unique_fd.h"

namespace quarvel {

// ---------------------------------------------------------------------------------------
// Errors

ProcessStartError::ProcessStartError(const std::string& program, int error_number)
    : SystemError("Cannot start program " + quoted(program), error_number) {}

ProcessStartError::ProcessStartError(const std::string& program, int error_number,
                                     const std::string& output_path)
    : SystemError(
          "Cannot open the output file " + quoted(output_path) + " of program " + quoted(program),
          error_number),
      output_path_(output_path) {}

namespace {

// Names the program only: other arguments may hold secrets (plink's "-pw" password).
std::string timeout_message(const std::vector<std::string>& argv, double timeout_s) {
    return "Program " + quoted(argv.empty() ? std::string() : argv.front()) + " timed out after " +
           format_number(timeout_s) + " seconds";
}

}  // namespace

ProcessTimeout::ProcessTimeout(std::vector<std::string> argv, double timeout_s,
                               std::string stdout_data, std::string stderr_data)
    : std::runtime_error(timeout_message(argv, timeout_s)),
      argv_(std::move(argv)),
      timeout_s_(timeout_s),
      stdout_data_(std::move(stdout_data)),
      stderr_data_(std::move(stderr_data)) {}

ProcessOutputTooLarge::ProcessOutputTooLarge(const std::vector<std::string>& argv,
                                             const char* stream_name)
    : std::runtime_error("Program " + quoted(argv.empty() ? std::string() : argv.front()) +
                         " wrote more than " +
                         std::to_string(MAX_CAPTURED_OUTPUT_BYTES / (1024 * 1024)) +
                         " MiB to its " + stream_name) {}

// ---------------------------------------------------------------------------------------
// Descriptors

namespace {

constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

[[noreturn]] void throw_errno(const char* what) {
    throw SystemError(what, errno);
}

// Keeps our descriptors above 0-2, so that no dup2 onto a standard descriptor in the
// child ever meets its own source (or one that an earlier dup2 replaced).
UniqueFd above_standard_fds(UniqueFd fd) {
    if (fd.get() > STDERR_FILENO) {
        return fd;
    }
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        throw_errno("fcntl");
    }
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    pipe.read_end = above_standard_fds(std::move(pipe.read_end));
    pipe.write_end = above_standard_fds(std::move(pipe.write_end));
    return pipe;
}

UniqueFd open_null() {
    UniqueFd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!fd) {
        throw_errno("open /dev/null");
    }
    return above_standard_fds(std::move(fd));
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        throw_errno("fcntl");
    }
}

UniqueFd open_pidfd(pid_t pid) {
    // pidfd_open always sets close-on-exec on the new descriptor.
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) {
        throw_errno("pidfd_open");
    }
    return fd;
}

// ---------------------------------------------------------------------------------------
// Signals and reaping

int returncode_of(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return -1;
}

// Only while the child is unreaped: its pid, which is also its process group's id, cannot
// belong to anybody else then (a zombie keeps its pid).
void signal_group(pid_t pid, int signal_number) {
    if (::kill(-pid, signal_number) != 0) {
        ::kill(pid, signal_number);  // the group is gone: the child left it
    }
}

// Blocks until the child has ended; the child must be ours and unreaped.
int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw_errno("waitpid");
        }
    }
    return status;
}

void kill_and_reap(pid_t pid) noexcept {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // also when the child left its process group
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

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

// write(2) that turns a reader that went away into EPIPE instead of a SIGPIPE ending the
// program (which gives SIGPIPE its default action). SIGPIPE from a write is directed at
// the writing thread, so blocking it here and taking it back if it came is enough.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t written = ::write(fd, data, size);
    int saved_errno = errno;
    if (written < 0 && saved_errno == EPIPE && !was_pending) {
        timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved_errno;
    return written;
}

// ---------------------------------------------------------------------------------------
// Starting

// Our environment with the overrides set or replaced.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string name(text.substr(0, text.find('=')));
        if (overrides.find(name) == overrides.end()) {
            env.emplace_back(text);
        }
    }
    for (const auto& [name, value] : overrides) {
        QUARVEL_ASSERT(!name.empty() && name.find('=') == std::string::npos);
        env.push_back(name + "=" + value);
    }
    return env;
}

std::string search_path_of(const std::vector<std::string>& env) {
    for (const auto& entry : env) {
        if (entry.starts_with("PATH=")) {
            return entry.substr(5);
        }
    }
    std::string path(::confstr(_CS_PATH, nullptr, 0), '\0');
    ::confstr(_CS_PATH, path.data(), path.size());
    path.resize(std::strlen(path.c_str()));
    return path;
}

// The file to execute for `program`: itself when it holds a slash, otherwise the first
// executable regular file of that name on the child's PATH, like execvp. Telling ENOENT
// from EACCES here is why posix_spawnp is not used: it reports only the last failure.
std::string resolve_program(const std::string& program, const std::vector<std::string>& env) {
    if (program.empty()) {
        throw ProcessStartError(program, ENOENT);
    }
    if (program.find('/') != std::string::npos) {
        return program;
    }
    std::string search_path = search_path_of(env);
    bool refused = false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = search_path.find(':', start);
        std::string dir = search_path.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        struct stat info;
        if (::stat(candidate.c_str(), &info) == 0) {
            if (S_ISREG(info.st_mode) &&
                ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
                return candidate;
            }
            refused = true;
        } else if (errno == EACCES) {
            refused = true;  // a directory we may not search, as execvp counts it
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    throw ProcessStartError(program, refused ? EACCES : ENOENT);
}

// The descriptors the child gets as 0, 1 and 2; -1 leaves ours (inherit).
struct StandardFds {
    int in = -1;
    int out = -1;
    int err = -1;
};

class SpawnFileActions {
public:
    SpawnFileActions() {
        if (int rc = posix_spawn_file_actions_init(&actions_)) {
            throw SystemError("posix_spawn_file_actions_init", rc);
        }
    }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        if (int rc = posix_spawnattr_init(&attributes_)) {
            throw SystemError("posix_spawnattr_init", rc);
        }
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

void check_spawn_setup(int rc, const char* what) {
    if (rc != 0) {
        throw SystemError(what, rc);
    }
}

// The signals whose actions a child gets back to default: the ones we block, handle or
// may have inherited as ignored.
constexpr std::array<int, 5> SIGNALS_RESET_IN_CHILD{SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1};

std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (const auto& text : texts) {
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

pid_t posix_spawn_child(const std::string& program, const std::string& executable,
                        char* const argv[], char* const envp[], StandardFds fds) {
    SpawnFileActions actions;
    const std::array<std::pair<int, int>, 3> dups{
        {{fds.in, STDIN_FILENO}, {fds.out, STDOUT_FILENO}, {fds.err, STDERR_FILENO}}};
    for (auto [source, target] : dups) {
        if (source >= 0) {
            check_spawn_setup(posix_spawn_file_actions_adddup2(actions.get(), source, target),
                              "posix_spawn_file_actions_adddup2");
        }
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Everything of ours is close-on-exec already; this also covers descriptors that a
    // library opened without it.
    check_spawn_setup(posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1),
                      "posix_spawn_file_actions_addclosefrom_np");
#endif

    SpawnAttributes attributes;
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    for (int signal_number : SIGNALS_RESET_IN_CHILD) {
        sigaddset(&default_signals, signal_number);
    }
    check_spawn_setup(
        posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                       POSIX_SPAWN_SETPGROUP),
        "posix_spawnattr_setflags");
    check_spawn_setup(posix_spawnattr_setsigmask(attributes.get(), &empty_mask),
                      "posix_spawnattr_setsigmask");
    check_spawn_setup(posix_spawnattr_setsigdefault(attributes.get(), &default_signals),
                      "posix_spawnattr_setsigdefault");
    check_spawn_setup(posix_spawnattr_setpgroup(attributes.get(), 0), "posix_spawnattr_setpgroup");

    // glibc's posix_spawn runs the child in our memory until exec and returns exec's
    // failure (ENOENT, EACCES, ENOEXEC, ...) as its own result; no child remains then.
    pid_t pid = -1;
    int rc = posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv, envp);
    if (rc != 0) {
        throw ProcessStartError(program, rc);
    }
    return pid;
}

// Ends the forked child, telling fork_bound_child why through `report_fd`.
[[noreturn]] void fail_in_child(int report_fd, int error_number) noexcept {
    [[maybe_unused]] auto written = ::write(report_fd, &error_number, sizeof error_number);
    ::_exit(127);
}

// The forked child of fork_bound_child, up to exec. Only async-signal-safe calls: another
// thread may have held a lock (malloc's) when we forked. Exec's failure goes back through
// `report_fd` as an errno, as posix_spawn reports it.
[[noreturn]] void exec_bound_child(const char* executable, char* const argv[], char* const envp[],
                                   StandardFds fds, pid_t parent, int report_fd) noexcept {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        fail_in_child(report_fd, errno);
    }
    // We may have ended before the line above took effect; then no signal would ever come.
    if (::getppid() != parent) {
        ::_exit(127);
    }
    if (::setpgid(0, 0) != 0) {
        fail_in_child(report_fd, errno);
    }
    const std::pair<int, int> dups[] = {
        {fds.in, STDIN_FILENO}, {fds.out, STDOUT_FILENO}, {fds.err, STDERR_FILENO}};
    for (auto [source, target] : dups) {
        if (source >= 0 && ::dup2(source, target) < 0) {
            fail_in_child(report_fd, errno);
        }
    }
    // Everything of ours is close-on-exec already; this also covers descriptors that a
    // library opened without it.
    ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number : SIGNALS_RESET_IN_CHILD) {
        ::sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    // A SIGTERM of our end that came while blocked is delivered here, ending the child.
    ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
    ::execve(executable, argv, envp);
    fail_in_child(report_fd, errno);
}

// Like posix_spawn_child, and the child gets SIGTERM from the kernel when we end, however
// we end (SIGKILL included, which no clean-up of ours sees). PR_SET_PDEATHSIG fires when
// the *thread* that forked the child ends, so this runs only on the main thread, which
// lives as long as the process; its end with the process is then the signal's cue.
// posix_spawn has no step between fork and exec for the prctl, hence the own fork.
pid_t fork_bound_child(const std::string& program, const std::string& executable,
                       char* const argv[], char* const envp[], StandardFds fds) {
    Pipe report = make_pipe();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw_errno("fork");
    }
    if (pid == 0) {
        exec_bound_child(executable.c_str(), argv, envp, fds, parent, report.write_end.get());
    }
    report.write_end.reset();
    // End of file: exec succeeded (the pipe was close-on-exec). An errno: the child failed
    // and has exited.
    int error_number = 0;
    ssize_t n;
    while ((n = ::read(report.read_end.get(), &error_number, sizeof error_number)) < 0 &&
           errno == EINTR) {
    }
    if (n == 0) {
        return pid;
    }
    int read_errno = errno;
    ChildGuard failed(pid);
    if (n < 0) {
        throw SystemError("read", read_errno);
    }
    failed.reap();
    throw ProcessStartError(program, n == sizeof error_number ? error_number : EIO);
}

enum class ChildEnd {
    Own,     // the child may outlive us
    WithUs,  // SIGTERM from the kernel when we end (fork_bound_child)
};

// Starts argv in its own process group with an empty signal mask and default actions for
// the signals we handle or ignore; only the given descriptors reach it as 0-2.
pid_t spawn_child(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& environment, StandardFds fds,
                  ChildEnd end = ChildEnd::Own) {
    QUARVEL_ASSERT(!argv.empty());
    for (int source : {fds.in, fds.out, fds.err}) {
        QUARVEL_ASSERT(source < 0 || source > STDERR_FILENO);
    }
    std::vector<std::string> env = child_environment(environment);
    std::string executable = resolve_program(argv[0], env);
    std::vector<char*> argv_pointers = pointers_to(argv);
    std::vector<char*> env_pointers = pointers_to(env);
    if (end == ChildEnd::WithUs) {
        return fork_bound_child(argv[0], executable, argv_pointers.data(), env_pointers.data(),
                                fds);
    }
    return posix_spawn_child(argv[0], executable, argv_pointers.data(), env_pointers.data(), fds);
}

// ---------------------------------------------------------------------------------------
// run_process helpers

// One read of what is there; false at end of file.
bool read_some(int fd, std::string& sink) {
    char buffer[READ_CHUNK_BYTES];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            sink.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        }
        throw_errno("read");
    }
}

// Takes what a killed child left in a pipe, without ever waiting: a descendant outside the
// process group may still hold the write end.
void drain(UniqueFd& fd, std::string& sink) {
    char buffer[READ_CHUNK_BYTES];
    for (int reads = 0; fd && reads < 1024; ++reads) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            sink.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// run_process, run_shell

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
    QUARVEL_ASSERT(!argv.empty());
    interruption::check();  // no child for a run that is already unwinding

    Pipe out = make_pipe();
    Pipe err = make_pipe();
    UniqueFd child_stdin;
    UniqueFd input_fd;
    if (options.input) {
        Pipe in = make_pipe();
        child_stdin = std::move(in.read_end);
        input_fd = std::move(in.write_end);
    } else {
        child_stdin = open_null();
    }
    ChildGuard child(spawn_child(argv, options.environment,
                                 {child_stdin.get(), out.write_end.get(), err.write_end.get()}));
    Deadline deadline = options.timeout_s ? deadline_after(*options.timeout_s) : Deadline{};
    // Our copies of the child's ends go, so that end of file comes when the child and its
    // descendants have closed theirs.
    child_stdin.reset();
    out.write_end.reset();
    err.write_end.reset();
    UniqueFd pidfd = open_pidfd(child.pid());
    set_nonblocking(out.read_end.get());
    set_nonblocking(err.read_end.get());
    if (input_fd) {
        set_nonblocking(input_fd.get());
    }

    // Reading both outputs until end of file, writing the
    // input as the child takes it, and noting the child's end through its pidfd, all in
    // one poll loop, so no pipe can fill up and stall the child. The child stays unreaped
    // (a zombie keeps its process group's id ours) until both outputs have ended.
    RunResult result;
    std::string_view input = options.input ? std::string_view(*options.input) : std::string_view{};
    bool exited = false;
    std::vector<pollfd> fds;
    for (;;) {
        if (input_fd && input.empty()) {
            input_fd.reset();  // all written: end of file for the child
        }
        fds.clear();
        for (auto [fd, events] :
             {std::pair{out.read_end.get(), POLLIN}, std::pair{err.read_end.get(), POLLIN},
              std::pair{input_fd.get(), POLLOUT}, std::pair{exited ? -1 : pidfd.get(), POLLIN}}) {
            if (fd >= 0) {
                fds.push_back({fd, static_cast<short>(events), 0});
            }
        }
        if (fds.empty()) {
            break;
        }
        if (poll_interruptible(fds, deadline) == 0) {
            child.kill_now();
            drain(out.read_end, result.stdout_data);
            drain(err.read_end, result.stderr_data);
            throw ProcessTimeout(argv, *options.timeout_s, std::move(result.stdout_data),
                                 std::move(result.stderr_data));
        }
        for (const pollfd& ready : fds) {
            if (ready.revents == 0) {
                continue;
            }
            if (ready.fd == out.read_end.get()) {
                if (!read_some(ready.fd, result.stdout_data)) {
                    out.read_end.reset();
                } else if (result.stdout_data.size() > MAX_CAPTURED_OUTPUT_BYTES) {
                    child.kill_now();
                    throw ProcessOutputTooLarge(argv, "standard output");
                }
            } else if (ready.fd == err.read_end.get()) {
                if (!read_some(ready.fd, result.stderr_data)) {
                    err.read_end.reset();
                } else if (result.stderr_data.size() > MAX_CAPTURED_OUTPUT_BYTES) {
                    child.kill_now();
                    throw ProcessOutputTooLarge(argv, "standard error");
                }
            } else if (ready.fd == input_fd.get()) {
                ssize_t n = write_without_sigpipe(ready.fd, input.data(), input.size());
                if (n >= 0) {
                    input.remove_prefix(static_cast<std::size_t>(n));
                } else if (errno == EPIPE) {
                    input_fd.reset();  // the child does not read (all of) its input
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    throw_errno("write");
                }
            } else if (ready.fd == pidfd.get()) {
                exited = true;
            }
        }
    }
    result.returncode = returncode_of(child.reap());
    return result;
}

RunResult run_shell(const std::string& command_line, const RunOptions& options) {
    return run_process({"/bin/sh", "-c", command_line}, options);
}

// ---------------------------------------------------------------------------------------
// ChildProcess

namespace {

// Our end and the child's end of one output route; the child's end is -1 for Inherit.
struct RouteEnds {
    UniqueFd child_end;
    UniqueFd our_end;
};

RouteEnds open_route(const OutputRoute& route, const std::string& program) {
    switch (route.kind) {
        case OutputRoute::Kind::Null:
            return {open_null(), {}};
        case OutputRoute::Kind::Pipe: {
            Pipe pipe = make_pipe();
            if (route.pipe_capacity > 0) {
                // Best effort: an unprivileged user may be held to a smaller size.
                ::fcntl(pipe.read_end.get(), F_SETPIPE_SZ, static_cast<int>(route.pipe_capacity));
            }
            return {std::move(pipe.write_end), std::move(pipe.read_end)};
        }
        case OutputRoute::Kind::File: {
            // A terminal named as the file never becomes our controlling terminal.
            UniqueFd fd(::open(route.path.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
            if (!fd) {
                throw ProcessStartError(program, errno, route.path);
            }
            return {above_standard_fds(std::move(fd)), {}};
        }
        case OutputRoute::Kind::Inherit:
            break;
    }
    return {};
}

}  // namespace

ChildProcess ChildProcess::start(const std::vector<std::string>& argv,
                                 const StartOptions& options) {
    QUARVEL_ASSERT(!argv.empty());
    // The kernel's SIGTERM at our end is tied to the starting thread (fork_bound_child).
    QUARVEL_ASSERT(::gettid() == ::getpid());
    UniqueFd child_stdin = open_null();
    RouteEnds out = open_route(options.stdout_route, argv[0]);
    // Both outputs to one file share one open file (one offset), so neither overwrites
    // the other and the file keeps the order of writing.
    bool shared_file = options.stdout_route.kind == OutputRoute::Kind::File &&
                       options.stderr_route.kind == OutputRoute::Kind::File &&
                       options.stdout_route.path == options.stderr_route.path;
    RouteEnds err = shared_file ? RouteEnds{} : open_route(options.stderr_route, argv[0]);
    int child_stderr = shared_file ? out.child_end.get() : err.child_end.get();

    ChildGuard guard(spawn_child(argv, options.environment,
                                 {child_stdin.get(), out.child_end.get(), child_stderr},
                                 ChildEnd::WithUs));
    UniqueFd pidfd = open_pidfd(guard.pid());

    ChildProcess child;
    child.pid_ = guard.dismiss();
    child.pidfd_ = pidfd.release();
    child.stdout_fd_ = out.our_end.release();
    child.stderr_fd_ = err.our_end.release();
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      returncode_(std::exchange(other.returncode_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        stderr_fd_ = std::exchange(other.stderr_fd_, -1);
        returncode_ = std::exchange(other.returncode_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

// pidfd_ >= 0 exactly while the child is ours and unreaped.
std::optional<int> ChildProcess::poll() {
    if (pidfd_ < 0) {
        return returncode_;
    }
    int status = 0;
    pid_t result;
    while ((result = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (result == 0) {
        return std::nullopt;
    }
    ::close(std::exchange(pidfd_, -1));
    if (result < 0) {
        // ECHILD: somebody else collected it (a waitpid(-1) elsewhere), its status is lost.
        throw SystemError("waitpid", errno);
    }
    returncode_ = returncode_of(status);
    return returncode_;
}

void ChildProcess::terminate() {
    if (pidfd_ >= 0) {
        signal_group(pid_, SIGTERM);
    }
}

void ChildProcess::release() noexcept {
    for (int* fd : {&stdout_fd_, &stderr_fd_}) {
        if (*fd >= 0) {
            ::close(std::exchange(*fd, -1));
        }
    }
    if (pidfd_ >= 0) {
        child_reaper::adopt(pid_, std::exchange(pidfd_, -1));
    }
    pid_ = -1;
}

}  // namespace quarvel
