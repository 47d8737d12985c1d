#include "quarvel/core/child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "quarvel/core/platform_errors.h"
#include "quarvel/core/posix/child_guard.h"
#include "quarvel/core/posix/spawn.h"

namespace quarvel {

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
    // The kernel's SIGTERM at our end is tied to the starting thread (ChildEnd::WithUs).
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
    child.child_ = OwnedChild(guard.dismiss(), std::move(pidfd));
    child.stdout_fd_ = std::move(out.our_end);
    child.stderr_fd_ = std::move(err.our_end);
    return child;
}

std::optional<int> ChildProcess::poll() {
    if (!child_.unreaped()) {
        return returncode_;
    }
    int status = 0;
    pid_t result;
    while ((result = ::waitpid(child_.pid(), &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (result == 0) {
        return std::nullopt;
    }
    int wait_errno = errno;
    child_.reaped();
    if (result < 0) {
        // ECHILD: somebody else collected it (a waitpid(-1) elsewhere), its status is lost.
        throw SystemError("waitpid", wait_errno);
    }
    returncode_ = returncode_of(status);
    return returncode_;
}

void ChildProcess::terminate() {
    if (child_.unreaped()) {
        signal_group(child_.pid(), SIGTERM);
    }
}

}  // namespace quarvel
