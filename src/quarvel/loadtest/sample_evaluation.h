#pragma once
// What one sample of the box poller means for a running load test: the baseline, or a
// progress line and the thresholds it exceeds.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "quarvel/loadtest/box_cpu_times.h"
#include "quarvel/loadtest/box_poller.h"

namespace quarvel {

struct SampleThresholds {
    double cpu_usage_threshold = 0.5;
    bool enable_swap_threshold = false;
    long long swap_threshold_kilobytes = 0;
    long long max_allowed_frame_drops = 0;
    std::int64_t worst_allowed_stream_lag_us = 5000000;
};

// The baseline sample's values and the latest evaluated sample's.
struct SampleTrack {
    std::optional<BoxCpuTimes> first_cpu_times;
    std::optional<BoxCpuTimes> last_cpu_times;
    std::optional<long long> first_tx_rx_errors;
    std::optional<long long> last_tx_rx_errors;
    std::optional<double> cpu_usage_max;
    std::optional<HostCpuTimes> last_host_cpu_times;  // of the latest sample taken in

    bool has_baseline() const { return first_cpu_times.has_value(); }
};

struct StreamTypeFigures {
    long long frame_drops = 0;
    std::int64_t worst_lag_us = 0;
};

// The stream statistics of both types at the moment of the sample.
struct StreamFigures {
    StreamTypeFigures live;
    StreamTypeFigures archive;
};

struct SampleEvaluation {
    std::optional<std::string> progress_line;  // absent for the baseline sample
    std::optional<double> cpu_usage;           // of the period; absent for the baseline sample
    std::vector<std::exception_ptr> issues;    // in the order of the checks
    // After the progress line: the host's CPU was saturated over the period (a warning, no
    // issue).
    std::optional<std::string> host_warning;
};

// Takes one sample (not the failure marker) into `track`. The first sample only becomes the
// baseline; every later one gives the progress line and an issue per exceeded threshold
// (a value equal to its limit passes). `elapsed_s` is the time since the measurement began.
// Throws AssertionError when the period's CPU usage cannot be computed.
SampleEvaluation _evaluate_sample(const BoxSample& sample, SampleTrack& track,
                                  const StreamFigures& figures, double elapsed_s,
                                  std::optional<long long> swapped_initially_kilobytes,
                                  const SampleThresholds& thresholds);

// "{usage}%" with the fraction times 100 rounded to a whole number, halves to even.
std::string _percent_rounded(double fraction);

}  // namespace quarvel
