#include "quarvel/core/posix/child_guard.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "quarvel/core/platform_errors.h"

namespace quarvel {

int returncode_of(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return -1;
}

void signal_group(pid_t pid, int signal_number) {
    if (::kill(-pid, signal_number) != 0) {
        ::kill(pid, signal_number);  // the group is gone: the child left it
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw SystemError("waitpid", errno);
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

}  // namespace quarvel
