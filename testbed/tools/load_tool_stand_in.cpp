// Stands in for a load tool: prints its arguments on standard output, one per line, says on
// standard error that it runs, and runs until SIGTERM, which it reports on standard error.
// With the argument --stand-in-ignores-term it runs on after SIGTERM (SIGKILL ends it).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    bool ignore_term = false;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);  // taken below with sigwait, never lost
    for (int i = 1; i < argc; ++i) {
        std::printf("%s\n", argv[i]);
        ignore_term = ignore_term || std::strcmp(argv[i], "--stand-in-ignores-term") == 0;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "stand-in started\n");
    for (;;) {
        int signal_number = 0;
        sigwait(&term, &signal_number);
        if (!ignore_term) {
            std::fprintf(stderr, "stand-in terminated\n");
            return 0;
        }
        std::fprintf(stderr, "stand-in ignored SIGTERM\n");
    }
}
