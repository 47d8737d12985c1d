#pragma once
// The statistics block that closes every load test.

#include <optional>
#include <string>

#include "quarvel/loadtest/sample_evaluation.h"

namespace quarvel {

struct LoadTestStatistics {
    long long live_frame_drops = 0;
    long long archive_frame_drops = 0;
    std::optional<long long> tx_rx_errors_during_test;  // absent without a baseline
    std::optional<double> cpu_usage_max;
    std::optional<double> cpu_usage_avg;
    std::optional<long long> ram_free_bytes;  // absent when it could not be read
    long long streaming_test_duration_s = 0;
};

// The usage between the baseline and the latest evaluated sample; absent while no sample
// after the baseline was evaluated.
std::optional<double> _average_cpu_usage(const SampleTrack& track);

// The network errors since the baseline; absent without one.
std::optional<long long> _tx_rx_errors_during_test(const SampleTrack& track);

// The eight lines, one report; "N/A" stands for every absent figure.
std::string _statistics_block(const LoadTestStatistics& statistics);

}  // namespace quarvel
