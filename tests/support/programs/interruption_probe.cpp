// The real process entry around a run that waits inside a scope with a clean-up, so tests can
// signal it, take its console away and watch the unwinding. The value of -c picks the run:
//
//   (none)           reports "probe waiting", then waits in an interruptible sleep
//   ticking          reports "probe waiting", then "probe tick" every 20 ms
//   process-state    reports "dumpable=N core-limit=N" (prctl and RLIMIT_CORE) and ends
//
// The clean-up is slow on purpose (a second signal can arrive while it runs), logs
// "probe clean-up ran" and reports the same line, shielded, as the run's own clean-ups do.

#include <sys/prctl.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>

#include "quarvel/core/interruption.h"
#include "quarvel/core/log.h"
#include "quarvel/core/log_file_ref.h"
#include "quarvel/core/report.h"
#include "quarvel/core/scope_exit.h"
#include "quarvel/run/process_entry.h"

int main(int argc, char** argv) {
    using namespace quarvel;
    return process_entry(argc, argv, [](const RunArguments& arguments) {
        const std::string mode = arguments.conf_file.value_or("");
        const std::string& log_file = arguments.log_file;
        set_log_file_ref(log_file);
        log::open(log_file);
        if (mode == "process-state") {
            rlimit core{};
            ::getrlimit(RLIMIT_CORE, &core);
            report("dumpable=" + std::to_string(::prctl(PR_GET_DUMPABLE)) +
                   " core-limit=" + std::to_string(core.rlim_cur));
            return;
        }
        ScopeExit cleanup([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            log::write("probe clean-up ran");
            interruption::Shield shield;
            report("probe clean-up ran");
        });
        report("probe waiting");
        if (mode == "ticking") {
            for (;;) {
                interruptible_sleep(0.02);
                report("probe tick");
            }
        }
        interruptible_sleep(30);
        report("probe sleep ended");
    });
}
