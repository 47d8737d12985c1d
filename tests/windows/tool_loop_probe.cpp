// A Windows program on the tools' event loop, for the tests that need a real process:
//   tool_loop_probe            waits in the loop with the end watch, says "probe waiting", and
//                              when Ctrl+C (or Ctrl+Break) stops the loop says "probe clean-up
//                              ran" and ends with 0, as the tools do; after 30 s it says "probe
//                              sleep ended" and ends with 1.
//   tool_loop_probe pacing N   paces N frames at 30 fps on a timer with absolute deadlines and
//                              prints the median and the 99th percentile of their lateness in µs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/event_loop.h"
#include "common/monotonic_clock.h"
#include "common/signal_watch.h"
#include "common/timer.h"

namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int wait_for_the_end() {
    toolkit::EventLoop loop;
    toolkit::SignalWatch signals(loop);
    bool slept = false;
    toolkit::Timer sleep(loop, [&] {
        slept = true;
        loop.stop();
    });
    sleep.fire_at(toolkit::monotonic_ns() + 30'000'000'000LL);
    say("probe waiting");
    loop.run();
    say(slept ? "probe sleep ended" : "probe clean-up ran");
    return slept ? 1 : 0;
}

int pace(int frames) {
    toolkit::EventLoop loop;
    const std::int64_t start = toolkit::monotonic_ns() + 50'000'000;
    std::vector<std::int64_t> lateness_us;
    int frame = 0;
    const auto due = [&] { return start + frame * 1'000'000'000LL / 30; };
    toolkit::Timer timer(loop, [&] {
        lateness_us.push_back((toolkit::monotonic_ns() - due()) / 1000);
        if (++frame == frames) {
            loop.stop();
        } else {
            timer.fire_at(due());
        }
    });
    timer.fire_at(due());
    loop.run();
    std::sort(lateness_us.begin(), lateness_us.end());
    std::printf("median lateness %lld us, 99th percentile %lld us, over %d frames\n",
                static_cast<long long>(lateness_us[lateness_us.size() / 2]),
                static_cast<long long>(lateness_us[lateness_us.size() * 99 / 100]), frames);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    toolkit::block_end_signals();
    if (argc == 3 && std::strcmp(argv[1], "pacing") == 0) {
        return pace(std::max(1, std::atoi(argv[2])));
    }
    return wait_for_the_end();
}
