// dorvik: the benchmark's stream reader (see tools/README.md).
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/control_chars.h"
#include "common/event_loop.h"
#include "common/signal_watch.h"
#include "common/standard_streams.h"
#include "dorvik/errors.h"
#include "dorvik/options.h"
#include "dorvik/secret_arguments.h"
#include "dorvik/stream_reader.h"

namespace {

// A thousand sessions need more descriptors than the usual 1024. Windows sets sockets no
// such limit.
void _raise_descriptor_limit() {
#ifndef _WIN32
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // Copied first thing, and the secrets' bytes in argv overwritten right after.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    dorvik::hide_secret_arguments(argc, argv);
    toolkit::block_end_signals();
    toolkit::use_line_feeds();
    dorvik::Options options;
    try {
        options = dorvik::parse_options(arguments);
    } catch (const dorvik::UsageError& error) {
        std::fprintf(stderr, "dorvik: %s\n", toolkit::escape_control_chars(error.what()).c_str());
        return dorvik::EXIT_USAGE;
    }
    if (options.help) {
        std::fputs(dorvik::HELP_TEXT, stdout);
        return 0;
    }
    try {
        _raise_descriptor_limit();
        toolkit::EventLoop loop;
        toolkit::SignalWatch signals(loop);
        dorvik::StreamReader reader(loop, options);
        loop.run();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "dorvik: %s\n", toolkit::escape_control_chars(error.what()).c_str());
        return dorvik::EXIT_FAILURE_AT_START;
    }
}
