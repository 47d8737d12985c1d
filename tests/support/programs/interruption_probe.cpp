// The real process entry around a run that waits in an interruptible sleep inside a scope
// with a clean-up, so tests can signal it and watch the unwinding.

#include <chrono>
#include <thread>

#include "quarvel/core/interruption.h"
#include "quarvel/core/log.h"
#include "quarvel/core/log_file_ref.h"
#include "quarvel/core/report.h"
#include "quarvel/core/scope_exit.h"
#include "quarvel/run/process_entry.h"

int main(int argc, char** argv) {
    using namespace quarvel;
    return process_entry(argc, argv, [](const auto&, const auto&, const std::string& log_file) {
        set_log_file_ref(log_file);
        log::open(log_file);
        ScopeExit cleanup([] {
            // Slow on purpose: a second signal arrives while it runs.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            log::write("probe clean-up ran");
        });
        report("probe waiting");
        interruptible_sleep(30);
        report("probe sleep ended");
    });
}
