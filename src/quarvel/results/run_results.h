#pragma once
// What a run measured and how it ended, kept as the run goes, for the JSON export and the HTML
// report. Plain data: the run fills it on the main thread, the writers only read it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarvel {

// One error as the user saw it: its class, its text, and what it carries.
struct IssueRecord {
    std::string type;
    std::string message;
    std::vector<IssueRecord> sub_issues;
    std::vector<IssueRecord> causes;
};

// One poller sample, taken in by the measurement. The baseline sample has no CPU usage.
struct SampleRecord {
    double elapsed_s = 0;  // since the measurement began
    bool baseline = false;
    std::optional<double> cpu_usage;  // fraction of 1 over the period before the sample
    std::optional<long long> storage_failure_event_count;
    std::optional<long long> tx_rx_errors;  // cumulative, since the adapter came up
    std::optional<long long> tx_rx_errors_during_test;
    std::optional<long long> swapped_kilobytes;  // cumulative, since boot
    std::optional<long long> swapped_during_test_kilobytes;
    long long live_frame_drops = 0;
    long long archive_frame_drops = 0;
    std::int64_t live_worst_lag_us = 0;
    std::int64_t archive_worst_lag_us = 0;
};

struct StreamTypeRecord {
    long long frame_drops = 0;
    std::int64_t worst_lag_us = 0;
};

// The box's clock against the host's over the last measurement of the run.
struct ClockComparisonRecord {
    std::optional<double> box_s;
    std::optional<double> host_s;
};

enum class LoadTestStatus { running, passed, failed, interrupted };

struct LoadTestRecord {
    int test_number = 0;
    long long camera_count = 0;
    std::optional<long long> live_stream_count;
    std::optional<long long> archive_stream_count;
    LoadTestStatus status = LoadTestStatus::running;
    double started_at_s = 0;  // host wall clock, seconds since the epoch
    std::optional<double> ended_at_s;
    std::optional<double> measurement_started_at_s;
    std::optional<long long> vms_time_before_test_ms;
    std::optional<double> vms_time_request_duration_s;
    std::vector<SampleRecord> samples;
    std::optional<StreamTypeRecord> live;
    std::optional<StreamTypeRecord> archive;
    std::optional<long long> ram_free_before_bytes;
    std::optional<long long> ram_free_after_bytes;
    std::optional<double> cpu_usage_max;
    std::optional<double> cpu_usage_avg;
    std::optional<long long> tx_rx_errors_during_test;
    std::optional<long long> streaming_test_duration_s;
    std::optional<ClockComparisonRecord> clock_comparison;
    std::vector<IssueRecord> issues;
};

// The limits a load test is judged by, for the report's plots.
struct ThresholdsRecord {
    double cpu_usage_threshold = 0.5;
    bool enable_swap_threshold = false;
    long long swap_threshold_kilobytes = 0;
    long long max_allowed_frame_drops = 0;
    std::int64_t worst_allowed_stream_lag_us = 5000000;
};

// "SUCCESS", "ISSUE", "ERROR", "UNEXPECTED ERROR", "interrupted"; "running" until the end.
inline constexpr const char* VERDICT_RUNNING = "running";
inline constexpr const char* VERDICT_INTERRUPTED = "interrupted";

struct RunResults {
    double started_at_s = 0;
    std::optional<double> ended_at_s;
    std::string program_version;
    std::string verdict = VERDICT_RUNNING;
    std::optional<int> exit_status;
    std::vector<IssueRecord> issues;
    // Free-form facts, filled from the layers that know them.
    nlohmann::ordered_json box = nlohmann::ordered_json::object();
    nlohmann::ordered_json server = nlohmann::ordered_json::object();
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    std::optional<ThresholdsRecord> thresholds;
    std::vector<LoadTestRecord> load_tests;
};

const char* load_test_status_name(LoadTestStatus status);

// The largest camera count of a load test that passed; absent when none did.
std::optional<long long> largest_passed_camera_count(const RunResults& results);

}  // namespace quarvel
