#include "quarvel/core/child_reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "quarvel/core/platform_errors.h"
#include "quarvel/core/unique_fd.h"

namespace quarvel::child_reaper {
namespace {

struct Orphan {
    pid_t pid;
    int pidfd;
};

// True once the child is collected (or was collected by someone else: ECHILD).
bool try_reap(pid_t pid) {
    for (;;) {
        int status = 0;
        pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        return result != 0;
    }
}

class Reaper {
public:
    Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!wake_) {
            throw SystemError("eventfd", errno);
        }
        // The thread must never take SIGINT/SIGTERM/SIGUSR1 (the signal thread does) nor
        // any other asynchronous signal meant for the program's own threads.
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            std::thread(&Reaper::run, this).detach();
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    void adopt(Orphan orphan) {
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(orphan);
        }
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    }

private:
    [[noreturn]] void run() {
        std::vector<Orphan> children;
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                children.insert(children.end(), incoming_.begin(), incoming_.end());
                incoming_.clear();
            }
            fds.clear();
            fds.push_back({wake_.get(), POLLIN, 0});
            for (const auto& child : children) {
                fds.push_back({child.pidfd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                continue;  // EINTR; nothing else can fail with these arguments
            }
            if (fds[0].revents != 0) {
                std::uint64_t count;
                [[maybe_unused]] auto read = ::read(wake_.get(), &count, sizeof count);
            }
            // fds[i + 1] belongs to children[i]; erase from the back keeps that pairing.
            for (std::size_t i = children.size(); i-- > 0;) {
                if (fds[i + 1].revents != 0 && try_reap(children[i].pid)) {
                    ::close(children[i].pidfd);
                    children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
        }
    }

    UniqueFd wake_;
    std::mutex mutex_;
    std::vector<Orphan> incoming_;
};

// Never destroyed: the detached thread uses it until the process ends.
Reaper* the_reaper() noexcept {
    static Reaper* const reaper = []() -> Reaper* {
        try {
            return new Reaper;
        } catch (...) {
            return nullptr;
        }
    }();
    return reaper;
}

}  // namespace

void adopt(pid_t pid, int pidfd, [[maybe_unused]] int job) noexcept {
    if (try_reap(pid) || pidfd < 0) {
        if (pidfd >= 0) {
            ::close(pidfd);
        }
        return;
    }
    if (Reaper* reaper = the_reaper()) {
        try {
            reaper->adopt({pid, pidfd});
            return;
        } catch (...) {
        }
    }
    ::close(pidfd);
}

}  // namespace quarvel::child_reaper
