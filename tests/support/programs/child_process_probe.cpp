// Probe of the child-process component, run by tests/unit/child_process_test.cpp. The
// interruption modes live here because an interruption is permanent for a process.
//
//   child_process_probe fds        prints its own open descriptors, e.g. "0 1 2"
//   child_process_probe sigstate   under interruption::install() (and SIGPIPE, SIGHUP ignored),
//                                  prints the /proc status of a run_process child and of
//                                  a ChildProcess child
//   child_process_probe interrupt  run_process of "sleep & sleep" interrupted from another
//                                  thread by raise_interrupt(SIGINT)
//   child_process_probe signal     the same, interrupted by a real SIGTERM to this process
//   child_process_probe owner PROGRAM   starts PROGRAM as a ChildProcess, prints its pid and
//                                  waits to be killed
//
// The interruption modes check everything themselves: exit status 0 and a last line "ok"
// on success, else exit status 1 and a line "FAIL: ..." per failed check.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "../process_table.h"
#include "quarvel/core/child_process.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/run_process.h"

using namespace quarvel;
using namespace std::chrono;

namespace {

int print_fds() {
    std::string line;
    for (int fd : testkit::open_fds()) {
        line += (line.empty() ? "" : " ") + std::to_string(fd);
    }
    std::cout << line << "\n";
    return 0;
}

std::string read_to_end(int fd) {
    std::string data;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 5000);
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return data;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

int print_signal_state() {
    interruption::install();
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    std::cout << "run_process:\n" << run_process({"cat", "/proc/self/status"}).stdout_data;
    StartOptions options;
    options.stdout_route = OutputRoute::pipe();
    auto child = ChildProcess::start({"cat", "/proc/self/status"}, options);
    std::cout << "ChildProcess:\n" << read_to_end(child.stdout_fd());
    return 0;
}

int interrupt_run(bool real_signal) {
    interruption::install();
    const pid_t self = getpid();
    bool ok = true;
    auto fail = [&](const std::string& what) {
        std::cout << "FAIL: " << what << "\n";
        ok = false;
    };

    std::atomic<pid_t> shell{0};
    std::atomic<steady_clock::rep> raised_at{0};
    std::thread trigger([&] {
        // Waits until the shell runs and has started both of its sleeps.
        auto give_up = steady_clock::now() + seconds(10);
        while (steady_clock::now() < give_up) {
            for (const auto& child : testkit::children_of(self)) {
                if (child.state != 'Z' && testkit::children_of(child.pid).size() >= 2) {
                    shell = child.pid;
                }
            }
            if (shell != 0) {
                break;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        raised_at = steady_clock::now().time_since_epoch().count();
        if (real_signal) {
            ::kill(self, SIGTERM);
        } else {
            interruption::raise_interrupt(SIGINT);
        }
    });

    int caught = 0;
    try {
        run_process({"/bin/sh", "-c", "sleep 30 & sleep 30"});
        fail("run_process returned");
    } catch (const Interrupted& e) {
        caught = e.signal_number;
    }
    auto latency =
        steady_clock::now() - steady_clock::time_point(steady_clock::duration(raised_at));
    trigger.join();

    int expected = real_signal ? SIGTERM : SIGINT;
    if (caught != expected) {
        fail("Interrupted with signal " + std::to_string(caught));
    }
    if (shell == 0) {
        fail("the shell was never seen running");
    }
    auto latency_ms = duration_cast<milliseconds>(latency).count();
    std::cout << "latency_ms=" << latency_ms << "\n";
    if (latency_ms >= 1000) {
        fail("Interrupted came after " + std::to_string(latency_ms) + " ms");
    }
    if (!testkit::children_of(self).empty()) {
        fail("a child remains (running or zombie)");
    }
    // SIGKILL went to the whole group: the background sleep ends too (it is nobody's
    // child of ours any more, so it may stay a zombie of the reaping init process).
    auto give_up = steady_clock::now() + seconds(2);
    while (!testkit::live_group_members(shell).empty() && steady_clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    if (!testkit::live_group_members(shell).empty()) {
        fail("a process of the child's group still runs");
    }
    // Once interrupted, no further child starts.
    try {
        run_process({"/bin/sh", "-c", "sleep 30"});
        fail("a second run_process returned");
    } catch (const Interrupted&) {
    }
    if (!testkit::children_of(self).empty()) {
        fail("the second run left a child");
    }
    std::cout << (ok ? "ok" : "failed") << "\n";
    return ok ? 0 : 1;
}

int own_child_until_killed(const std::string& program) {
    auto child = ChildProcess::start({program});
    std::cout << child.pid() << std::endl;
    for (;;) {
        ::pause();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "fds") {
        return print_fds();
    }
    if (mode == "sigstate") {
        return print_signal_state();
    }
    if (mode == "interrupt" || mode == "signal") {
        return interrupt_run(mode == "signal");
    }
    if (mode == "owner" && argc > 2) {
        return own_child_until_killed(argv[2]);
    }
    std::cerr << "usage: child_process_probe fds|sigstate|interrupt|signal|owner PROGRAM\n";
    return 2;
}
