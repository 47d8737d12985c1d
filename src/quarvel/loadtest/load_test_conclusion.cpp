/*
 * Ends a load test by turning its measurement into statistics and a verdict. A hang is thrown
 * first; otherwise free RAM is read, the figures are stored in the current run record and
 * reported, and the collected issues are thrown together or success is reported. This order lets a
 * load test that fails on issues still leave its statistics in the record and the report.
 */
#include "quarvel/loadtest/load_test_conclusion.h"

#include <fmt/format.h>

#include "quarvel/core/errors.h"
#include "quarvel/core/numbers.h"
#include "quarvel/core/report.h"
#include "quarvel/inspection/time_diff.h"
#include "quarvel/loadtest/load_test_statistics.h"
#include "quarvel/results/run_record.h"

namespace quarvel {
namespace {

void record_statistics(const LoadTestStatistics& statistics, const MeasurementResult& measurement) {
    // Null when there is no current load test record, and the figures are then not stored.
    LoadTestRecord* record = run_record::current_load_test();
    if (!record) {
        return;
    }
    record->live = StreamTypeRecord{measurement.figures.live.frame_drops,
                                    measurement.figures.live.worst_lag_us};
    record->archive = StreamTypeRecord{measurement.figures.archive.frame_drops,
                                       measurement.figures.archive.worst_lag_us};
    record->ram_free_after_bytes = statistics.ram_free_bytes;
    record->cpu_usage_max = statistics.cpu_usage_max;
    record->cpu_usage_avg = statistics.cpu_usage_avg;
    record->tx_rx_errors_during_test = statistics.tx_rx_errors_during_test;
    record->streaming_test_duration_s = statistics.streaming_test_duration_s;
}

}  // namespace

void _conclude_load_test(const MeasurementResult& measurement, const MeasurementContext& context,
                         const std::function<long long()>& read_ram_free_bytes) {
    // A copy, as the measurement is const and a failed RAM read below may add an issue.
    std::vector<std::exception_ptr> issues = measurement.issues;
    LoadTestStatistics statistics;
    statistics.cpu_usage_avg = _average_cpu_usage(measurement.track);
    // Exactly 5 s still passes. This error takes the place of the verdict from the collected
    // issues, which it does not carry.
    if (host_wall_clock_s() - measurement.timestamp_s > STREAM_HANG_LIMIT_S) {
        throw FennickStreamingIssue(
            "Streaming video from the Server FAILED: the stream has hung; can be caused by "
            "network issues or Server issues.");
    }
    try {
        statistics.ram_free_bytes = read_ram_free_bytes();
    } catch (const QuarvelError&) {
        // The failed read joins the other issues, so the statistics still come out and the verdict
        // is thrown below with the rest.
        issues.push_back(std::make_exception_ptr(
            UnableToFetchDataFromBox("Unable to fetch box RAM usage", std::current_exception())));
    }
    statistics.tx_rx_errors_during_test = _tx_rx_errors_during_test(measurement.track);
    statistics.cpu_usage_max = measurement.track.cpu_usage_max;
    statistics.streaming_test_duration_s =
        round_half_even(host_wall_clock_s() - context.streaming_test_started_at_s);
    statistics.live_frame_drops = measurement.figures.live.frame_drops;
    statistics.archive_frame_drops = measurement.figures.archive.frame_drops;
    record_statistics(statistics, measurement);
    report(_statistics_block(statistics));
    if (!issues.empty()) {
        std::string message = fmt::format("{} issue(s) detected:", issues.size());
        throw QuarvelIssue(message, nullptr, std::move(issues));
    }
    report(fmt::format("    Streaming test #{} with {} virtual camera(s) succeeded.",
                       context.label.test_number, context.label.test_camera_count));
}

}  // namespace quarvel
