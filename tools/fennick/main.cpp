// fennick: virtual network cameras for the benchmark (see tools/README.md).
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/control_chars.h"
#include "common/event_loop.h"
#include "common/monotonic_clock.h"
#include "common/signal_watch.h"
#include "common/standard_streams.h"
#include "common/timer.h"
#include "fennick/discovery_responder.h"
#include "fennick/errors.h"
#include "fennick/frame_log.h"
#include "fennick/interface_address.h"
#include "fennick/media_file.h"
#include "fennick/options.h"
#include "fennick/paced_stream.h"
#include "fennick/stream_server.h"

namespace {

using namespace fennick;

// Request-head timeouts and frame-log flushes need no finer steps; every wake-up costs.
constexpr std::int64_t HOUSEKEEPING_EVERY_NS = 1'000'000'000;
// Frame 0 of the primary falls due 50 ms after the clock is read, which gives the streams, server
// and discovery time to be set up.
constexpr std::int64_t FIRST_FRAME_AFTER_NS = 50'000'000;

// Hundreds of cameras with two streams each need more descriptors than the usual 1024.
// Windows sets sockets no such limit.
void _raise_descriptor_limit() {
#ifndef _WIN32
    rlimit limit{};
    // Raising the soft limit to the hard one needs no privileges. If it fails, the program goes on
    // with the limit it has.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
}

// Loads the files, sets up the streams and servers on one event loop, and runs it. The order of
// the locals matters: they are destroyed in reverse, so the housekeeping timer goes before the
// server and log its callback refers to, and the loop goes after the objects built on it.
int _serve(const Options& options) {
    const MediaFile primary_file = load_media_file(options.files.primary_file);
    std::optional<MediaFile> secondary_file;
    if (options.fps_secondary) {
        // parse_options refuses a secondary rate without a secondary file, so the path is present
        // here.
        secondary_file = load_media_file(*options.files.secondary_file);
    }
    const LocalInterface interface = interface_of_address(options.local_interface);
    FrameLog frame_log = options.frame_log.empty() ? FrameLog() : FrameLog(options.frame_log);
    // Comes before the server and its connections, which need the descriptors.
    _raise_descriptor_limit();

    toolkit::EventLoop loop;
    toolkit::SignalWatch signals(loop);
    const std::int64_t start_ns = toolkit::monotonic_ns() + FIRST_FRAME_AFTER_NS;
    // A period given on the command line takes precedence over the one measured from the file.
    PacedStream primary(loop, primary_file, options.fps_primary, options.unloop_pts,
                        options.primary_period_us.value_or(primary_file.period_us), start_ns);
    std::optional<PacedStream> secondary;
    if (secondary_file) {
        // Half a primary frame later, so that the two kinds' ticks, each a send to every camera,
        // do not fall due together and queue one behind the other.
        const std::int64_t offset_ns = 500'000'000 / options.fps_primary;
        // With a primary at 25 fps the offset is 20 ms, half of the 40 ms between its frames.
        secondary.emplace(loop, *secondary_file, *options.fps_secondary, options.unloop_pts,
                          options.secondary_period_us.value_or(secondary_file->period_us),
                          start_ns + offset_ns);
    }
    // A null pointer tells the server that there is no secondary stream. Otherwise it points into
    // the optional, which must not be reset or refilled while the server exists.
    StreamServer server(loop, options.local_interface, options.files.count, primary,
                        secondary ? &*secondary : nullptr, frame_log);
    DiscoveryResponder discovery(loop, options.local_interface, interface, options.files.count);
    toolkit::Timer housekeeping(loop, [&] {
        server.expire_heads(toolkit::monotonic_ns());
        frame_log.flush();
    });
    housekeeping.fire_every(HOUSEKEEPING_EVERY_NS);

    // Printed once everything above has been set up without throwing. The temporary string behind
    // c_str() lives until the whole printf call has ended.
    std::printf("fennick: %d camera(s) on %s (%s), primary %zu frames at %d fps%s\n",
                options.files.count, options.local_interface.c_str(), interface.name.c_str(),
                primary_file.units.size(), options.fps_primary,
                secondary_file ? (", secondary " + std::to_string(secondary_file->units.size()) +
                                  " frames at " + std::to_string(*options.fps_secondary) + " fps")
                                     .c_str()
                               : ", no secondary");
    // Output to a pipe or file is buffered, and without the flush this line could stay unseen for
    // as long as the loop runs.
    std::fflush(stdout);
    loop.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    toolkit::block_end_signals();
    toolkit::use_line_feeds();
    Options options;
    try {
        options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        // Messages quote arguments as they were typed, so control characters are escaped to keep
        // the output to one line.
        std::fprintf(stderr, "fennick: %s\n", toolkit::escape_control_chars(error.what()).c_str());
        return EXIT_USAGE;
    }
    if (options.help) {
        std::fputs(HELP_TEXT, stdout);
        return 0;
    }
    try {
        return _serve(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fennick: %s\n", toolkit::escape_control_chars(error.what()).c_str());
        return EXIT_FAILURE_AT_START;
    }
}
