// Reads frames until its frame source fails or a signal ends it, the way the load test
// does. "silent": from a pipe that stays open and empty. "ended": from a pipe whose writer
// is gone. Prints every frame; exits 1 on a failure and 128 + n on signal n.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "quarvel/core/errors.h"
#include "quarvel/core/interruption.h"
#include "quarvel/load/dorvik_frame_source.h"

int main(int argc, char** argv) {
    using namespace quarvel;
    interruption::install();
    if (argc != 2) {
        return 2;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        return 2;
    }
    if (std::strcmp(argv[1], "ended") == 0) {
        close(fds[1]);
    }
    try {
        DorvikFrameSource frames = _dorvik_frames(fds[0], "", 60);
        std::printf("reading\n");
        std::fflush(stdout);
        for (;;) {
            DorvikFrame frame = frames.next();
            std::printf("%.*s %lld\n", static_cast<int>(frame.stream_id.size()),
                        frame.stream_id.data(), static_cast<long long>(frame.pts_us));
        }
    } catch (const Interrupted& interrupted) {
        return 128 + interrupted.signal_number;
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        return 1;
    }
}
