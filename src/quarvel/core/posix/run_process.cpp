#include "quarvel/core/run_process.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <string_view>
#include <utility>

#include "quarvel/core/platform_errors.h"
#include "quarvel/core/posix/child_guard.h"
#include "quarvel/core/posix/spawn.h"
#include "quarvel/core/unique_fd.h"

namespace quarvel {

namespace {

constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

// The child's two outputs as they come, from the read ends of their pipes (made
// non-blocking here), each held to `max_bytes`.
class OutputCollector {
public:
    OutputCollector(const std::vector<std::string>& argv, std::size_t max_bytes,
                    UniqueFd stdout_end, UniqueFd stderr_end)
        : argv_(argv),
          max_bytes_(max_bytes),
          outputs_{{{std::move(stdout_end), {}, "standard output"},
                    {std::move(stderr_end), {}, "standard error"}}} {
        for (const Output& output : outputs_) {
            set_nonblocking(output.fd.get());
        }
    }

    // The outputs still open, to poll for reading.
    void add_to(std::vector<pollfd>& fds) const {
        for (const Output& output : outputs_) {
            if (output.fd) {
                fds.push_back({output.fd.get(), POLLIN, 0});
            }
        }
    }

    // Reads what `fd` has, when it is one of the outputs (closed at its end of file); false
    // for any other descriptor. Throws ProcessOutputTooLarge past the limit.
    bool read_if_ours(int fd) {
        for (Output& output : outputs_) {
            if (output.fd && output.fd.get() == fd) {
                if (!read_some(fd, output.data)) {
                    output.fd.reset();
                } else if (output.data.size() > max_bytes_) {
                    throw ProcessOutputTooLarge(argv_, output.name, max_bytes_);
                }
                return true;
            }
        }
        return false;
    }

    // Takes what a killed child left in the pipes, without ever waiting: a descendant
    // outside the process group may still hold the write ends.
    void drain() {
        char buffer[READ_CHUNK_BYTES];
        for (Output& output : outputs_) {
            for (int reads = 0; output.fd && reads < 1024; ++reads) {
                ssize_t n = ::read(output.fd.get(), buffer, sizeof buffer);
                if (n > 0) {
                    output.data.append(buffer, static_cast<std::size_t>(n));
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    break;
                }
            }
        }
    }

    std::string take_stdout() { return std::move(outputs_[0].data); }
    std::string take_stderr() { return std::move(outputs_[1].data); }

private:
    struct Output {
        UniqueFd fd;
        std::string data;
        const char* name;
    };

    // One read of what is there; false at end of file.
    static bool read_some(int fd, std::string& sink) {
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
            throw SystemError("read", errno);
        }
    }

    const std::vector<std::string>& argv_;
    std::size_t max_bytes_;
    std::array<Output, 2> outputs_;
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

}  // namespace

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
    // Kills and reaps the child on every way out but the end of the run (also when the
    // output collector throws ProcessOutputTooLarge).
    ChildGuard child(spawn_child(argv, options.environment,
                                 {child_stdin.get(), out.write_end.get(), err.write_end.get()}));
    Deadline deadline = options.timeout_s ? deadline_after(*options.timeout_s) : Deadline{};
    // Our copies of the child's ends go, so that end of file comes when the child and its
    // descendants have closed theirs.
    child_stdin.reset();
    out.write_end.reset();
    err.write_end.reset();
    UniqueFd pidfd = open_pidfd(child.pid());
    OutputCollector output(argv, options.max_output_bytes, std::move(out.read_end),
                           std::move(err.read_end));
    if (input_fd) {
        set_nonblocking(input_fd.get());
    }

    // Reading both outputs until end of file, writing the input as the child takes it, and
    // noting the child's end through its pidfd, all in one poll loop, so no pipe can fill up
    // and stall the child. The child stays unreaped (a zombie keeps its process group's id
    // ours) until both outputs have ended.
    std::string_view input = options.input ? std::string_view(*options.input) : std::string_view{};
    bool exited = false;
    std::vector<pollfd> fds;
    for (;;) {
        if (input_fd && input.empty()) {
            input_fd.reset();  // all written: end of file for the child
        }
        fds.clear();
        output.add_to(fds);
        for (auto [fd, events] :
             {std::pair{input_fd.get(), POLLOUT}, std::pair{exited ? -1 : pidfd.get(), POLLIN}}) {
            if (fd >= 0) {
                fds.push_back({fd, static_cast<short>(events), 0});
            }
        }
        if (fds.empty()) {
            break;
        }
        if (poll_interruptible(fds, deadline) == 0) {
            child.kill_now();
            output.drain();
            throw ProcessTimeout(argv, *options.timeout_s, output.take_stdout(),
                                 output.take_stderr());
        }
        for (const pollfd& ready : fds) {
            if (ready.revents == 0 || output.read_if_ours(ready.fd)) {
                continue;
            }
            if (ready.fd == input_fd.get()) {
                ssize_t n = write_without_sigpipe(ready.fd, input.data(), input.size());
                if (n >= 0) {
                    input.remove_prefix(static_cast<std::size_t>(n));
                } else if (errno == EPIPE) {
                    input_fd.reset();  // the child does not read (all of) its input
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    throw SystemError("write", errno);
                }
            } else if (ready.fd == pidfd.get()) {
                exited = true;
            }
        }
    }
    RunResult result;
    result.returncode = returncode_of(child.reap());
    result.stdout_data = output.take_stdout();
    result.stderr_data = output.take_stderr();
    return result;
}

RunResult run_shell(const std::string& command_line, const RunOptions& options) {
    return run_process({"/bin/sh", "-c", command_line}, options);
}

}  // namespace quarvel
