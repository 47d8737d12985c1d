/*
 * Asks the shell's `which` for sshpass; its output is discarded, so the exit status is the whole
 * answer.
 */
#include "quarvel/box/ssh_pass_installed.h"

#include "quarvel/core/run_process.h"

namespace quarvel {

HostTestResult SshPassInstalled::call() const {
    RunResult run = run_shell("which sshpass >/dev/null 2>&1");
    if (run.returncode != 0) {
        return {false, "Command `which sshpass` failed.", {}};
    }
    return {true, {}, {}};
}

}  // namespace quarvel
