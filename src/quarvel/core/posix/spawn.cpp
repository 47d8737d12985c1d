#include "quarvel/core/posix/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <utility>

#include "quarvel/core/platform_errors.h"
#include "quarvel/core/posix/child_guard.h"
#include "quarvel/core/process_errors.h"

namespace quarvel {

namespace {

[[noreturn]] void throw_errno(const char* what) {
    throw SystemError(what, errno);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Descriptors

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
// Program resolution

namespace {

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

// ---------------------------------------------------------------------------------------
// Starting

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

}  // namespace

pid_t spawn_child(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& environment, StandardFds fds,
                  ChildEnd end) {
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

}  // namespace quarvel
