#pragma once
// Starts the virtual camera tool for one load test and stops it when the load test ends.

#include <string>
#include <string_view>
#include <vector>

#include "quarvel/core/child_process.h"
#include "quarvel/load/terminating_child.h"

namespace quarvel {

struct TestCameraRunnerSettings {
    std::string fennick_bin;                // resolved path of the tool
    std::string test_file_high_resolution;  // resolved path
    std::string test_file_low_resolution;   // resolved path
    long long test_file_high_period_us = 10033334;
    long long test_file_low_period_us = 10000000;
    bool enable_secondary_stream = true;
    bool unloop_via_fennick = true;
    std::string fennick_frame_log_file;  // empty: no frame log
    std::string fennick_extra_args;      // split at white space
    std::string fennick_output_file;     // empty: the null device
};

std::vector<std::string> _fennick_args(const TestCameraRunnerSettings& settings,
                                       const std::string& local_ip, long long primary_fps,
                                       long long secondary_fps, long long count);

// The pieces of `text` between runs of white space (Unicode white space, as in ordinary
// text splitting); no quoting is understood.
std::vector<std::string> _split_at_white_space(std::string_view text);

// The running tool. Leaving the scope sends it SIGTERM.
class TestCameraRunning {
public:
    explicit TestCameraRunning(TerminatingChild child) : child_(std::move(child)) {}
    // Lets the caller ask, without blocking, whether the tool has ended.
    ChildProcess& process() { return child_.process(); }

private:
    TerminatingChild child_;
};

// Logs the command line, empties fennickOutputFile when set (it then receives both output
// streams), and starts the tool. Throws FennickError "Unable to spawn virtual cameras: ..."
// when it cannot be started, and the file failure itself when the output file cannot be
// opened.
TestCameraRunning test_camera_running(const TestCameraRunnerSettings& settings,
                                      const std::string& local_ip, long long primary_fps,
                                      long long secondary_fps, long long count = 1);

}  // namespace quarvel
