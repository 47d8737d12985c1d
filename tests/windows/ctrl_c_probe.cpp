// A Windows program that waits the way quarvel's run does, so that a test can send it Ctrl+C:
// it installs the interruption, says "probe waiting", and sleeps for 30 s inside a scope whose
// clean-up says "probe clean-up ran". Interrupted, it ends with 128 + the signal's number, as
// quarvel's process entry does.

#include <cstdio>

#include "quarvel/core/interruption.h"
#include "quarvel/core/scope_exit.h"

namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

int main() {
    using namespace quarvel;
    interruption::install();
    try {
        ScopeExit cleanup([] { say("probe clean-up ran"); });
        say("probe waiting");
        interruptible_sleep(30);
        say("probe sleep ended");
    } catch (const Interrupted& interrupted) {
        return 128 + interrupted.signal_number;
    }
    return 0;
}
