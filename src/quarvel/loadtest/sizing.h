#pragma once
// Sizing figures from one load test: what a camera costs the box in storage, RAM and CPU,
// and the headroom left under the CPU threshold.

#include <optional>
#include <string>
#include <vector>

namespace quarvel {

// What a load test measured that sizing needs; absent where it could not be read.
struct LoadTestFigures {
    int test_number = 0;
    long long camera_count = 0;
    double recording_seconds = 0;  // between the two storage reads
    std::optional<long long> storage_free_before_bytes;
    std::optional<long long> storage_free_after_bytes;
    std::optional<long long> ram_free_before_bytes;
    std::optional<long long> ram_free_after_bytes;
    std::optional<double> cpu_usage_average;  // fraction of the box's CPU
};

// The settings the figures are compared with.
struct SizingSettings {
    long long archive_bitrate_per_camera_mbps = 0;
    long long ram_per_camera_megabytes = 0;
    double cpu_usage_threshold = 0;
};

struct Sizing {
    std::optional<double> archive_bytes_per_second_per_camera;
    std::optional<double> storage_bytes_per_camera_per_day;
    std::optional<double> ram_bytes_per_camera;
    std::optional<double> cpu_usage_per_camera;  // fraction of the box's CPU
    // The camera count whose CPU usage stays within 80 % of the threshold, at the measured
    // CPU per camera.
    std::optional<long long> count_at_80_percent_of_cpu_threshold;
};

Sizing compute_sizing(const LoadTestFigures& figures, const SizingSettings& settings);

// The report's lines, starting with a heading that names the load test. `capacity` is the
// search's answer when there was a search.
std::vector<std::string> sizing_lines(const LoadTestFigures& figures, const Sizing& sizing,
                                      const SizingSettings& settings,
                                      std::optional<long long> capacity);

}  // namespace quarvel
