/*
 * Starts a child process on Windows and follows it to its end. start() opens the child's standard
 * handles, spawns it, and moves our pipe ends and the process and job handles into the returned
 * object. poll() checks without waiting; once it sees the end it stores the exit code and marks
 * the child reaped, after which poll() repeats that code and terminate() does nothing.
 */
#include "quarvel/core/child_process.h"

#include <windows.h>

#include <cerrno>
#include <utility>

#include "quarvel/core/platform_errors.h"
#include "quarvel/core/windows/pipe_io.h"
#include "quarvel/core/windows/spawn.h"
#include "quarvel/core/windows/wide_text.h"
#include "quarvel/core/windows/windows_error.h"

namespace quarvel {

namespace {

// Our end and the child's end of one output route. For Inherit, the child gets our own
// standard handle, which stays ours.
struct RouteEnds {
    UniqueFd child_end;
    UniqueFd our_end;
    // Kept outside UniqueFd, which would close our own standard handle along with the route.
    WaitHandle inherited = NO_WAIT_HANDLE;
    WaitHandle for_child() const { return child_end ? child_end.get() : inherited; }
};

// Reduces file errors to the errno values that ProcessStartError carries: a sharing violation
// counts as refused access, and codes not listed become EIO.
int errno_of_file_error(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        default:
            return EIO;
    }
}

RouteEnds open_route(const OutputRoute& route, const std::string& program, DWORD standard) {
    switch (route.kind) {
        case OutputRoute::Kind::Null:
            return {open_null(), {}};
        case OutputRoute::Kind::Pipe: {
            Pipe pipe = make_pipe(OurEnd::Reads, route.pipe_capacity);
            return {std::move(pipe.write_end), std::move(pipe.read_end)};
        }
        case OutputRoute::Kind::File: {
            HANDLE file = CreateFileW(wide(route.path).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            // CreateFileW reports failure with this value, not null, and UniqueFd would take it
            // for an open handle.
            if (file == INVALID_HANDLE_VALUE) {
                throw ProcessStartError(program, errno_of_file_error(GetLastError()), route.path);
            }
            return {UniqueFd(file), {}};
        }
        case OutputRoute::Kind::Inherit: {
            RouteEnds ends;
            HANDLE ours = GetStdHandle(standard);
            // A null result already equals NO_WAIT_HANDLE, so after this test both ways of having
            // no handle look the same.
            if (ours != INVALID_HANDLE_VALUE) {
                ends.inherited = ours;
            }
            return ends;
        }
    }
    return {};
}

}  // namespace

ChildProcess ChildProcess::start(const std::vector<std::string>& argv,
                                 const StartOptions& options) {
    QUARVEL_ASSERT(!argv.empty());
    // The child's ends stay in locals that close when start() returns or throws. A pipe's write
    // end left open here would keep our reader from seeing end of file.
    UniqueFd child_stdin = open_null();
    RouteEnds out = open_route(options.stdout_route, argv[0], STD_OUTPUT_HANDLE);
    // Both outputs to one file share one open file (one offset), so neither overwrites
    // the other and the file keeps the order of writing.
    bool shared_file = options.stdout_route.kind == OutputRoute::Kind::File &&
                       options.stderr_route.kind == OutputRoute::Kind::File &&
                       options.stdout_route.path == options.stderr_route.path;
    RouteEnds err =
        shared_file ? RouteEnds{} : open_route(options.stderr_route, argv[0], STD_ERROR_HANDLE);
    // With a shared file err stays empty, so the child's stderr takes the stdout handle and
    // stderr_fd_ holds nothing.
    WaitHandle child_stderr = shared_file ? out.for_child() : err.for_child();

    SpawnedChild spawned =
        spawn_child(argv, options.environment, {child_stdin.get(), out.for_child(), child_stderr},
                    ChildEnd::WithUs);
    ChildProcess child;
    child.child_ = OwnedChild(spawned.pid, std::move(spawned.process), std::move(spawned.job));
    child.stdout_fd_ = std::move(out.our_end);
    child.stderr_fd_ = std::move(err.our_end);
    return child;
}

std::optional<int> ChildProcess::poll() {
    if (!child_.unreaped()) {
        return returncode_;
    }
    DWORD state = WaitForSingleObject(child_.end_handle(), 0);
    if (state == WAIT_TIMEOUT) {
        return std::nullopt;
    }
    if (state != WAIT_OBJECT_0) {
        throw windows_error("WaitForSingleObject");
    }
    // Stored before reaped(), because later calls return this value without asking the host.
    returncode_ = exit_code_of(child_.end_handle());
    // Closing the job also ends whatever the child left running in it.
    child_.reaped();
    return returncode_;
}

void ChildProcess::terminate() {
    // The child still counts as unreaped after this, so poll() has to collect its exit code.
    if (child_.unreaped()) {
        terminate_job(child_.job(), TERMINATED_EXIT_CODE);
    }
}

}  // namespace quarvel
