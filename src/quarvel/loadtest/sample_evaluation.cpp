/*
 * Turns one box sample into a verdict for a running load test. The first sample fills the track
 * and yields an empty evaluation; each later one is compared with the sample before it and then
 * checked against the thresholds. Exceeded limits are collected as exception pointers instead of
 * being thrown, so one sample can report several. The same SampleTrack has to be passed for the
 * whole measurement, with the samples in the order they were taken, because each call overwrites
 * the values the next one subtracts from.
 */
#include "quarvel/loadtest/sample_evaluation.h"

#include <fmt/format.h>

#include "quarvel/core/errors.h"
#include "quarvel/core/numbers.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/loadtest/host_saturation.h"

namespace quarvel {
namespace {

double lag_s(std::int64_t lag_us) {
    return static_cast<double>(lag_us) / 1000000;
}

// First and last values start out equal, so a run that ends after this sample shows no growth in
// errors. cpu_usage_max stays empty, because a single sample gives no usage.
void take_baseline(const BoxSample& sample, SampleTrack& track) {
    track.first_cpu_times = sample.cpu_times;
    track.last_cpu_times = sample.cpu_times;
    track.first_tx_rx_errors = sample.tx_rx_errors;
    track.last_tx_rx_errors = sample.tx_rx_errors;
    track.last_host_cpu_times = sample.host_cpu_times;
}

std::string progress_line(double elapsed_s, double cpu_usage, const StreamFigures& figures) {
    return fmt::format(
        "    {} seconds passed; box CPU usage: {}, frame-dropping situations: {} (live), {} "
        "(archive), stream lag at least: {:.3f} s (live), {:.3f} s (archive).",
        round_half_even(elapsed_s), _percent_rounded(cpu_usage), figures.live.frame_drops,
        figures.archive.frame_drops, lag_s(figures.live.worst_lag_us),
        lag_s(figures.archive.worst_lag_us));
}

// Both checks can add an issue for the same stream type. Lag is compared in microseconds and
// reported in seconds: with the default limit of 5000000, a lag of 5000000 passes and 5250000 is
// reported as 5.250 seconds.
void check_stream_type(const char* type, const StreamTypeFigures& figures,
                       const SampleThresholds& thresholds,
                       std::vector<std::exception_ptr>& issues) {
    if (figures.frame_drops > thresholds.max_allowed_frame_drops) {
        issues.push_back(std::make_exception_ptr(QuarvelIssue(fmt::format(
            "{} frame-dropping situation(s) detected in {} streams.", figures.frame_drops, type))));
    }
    if (figures.worst_lag_us > thresholds.worst_allowed_stream_lag_us) {
        issues.push_back(std::make_exception_ptr(
            FennickStreamingIssue(fmt::format("Lag of one of {} streams reached {:.3f} seconds.",
                                              type, lag_s(figures.worst_lag_us)))));
    }
}

std::vector<std::exception_ptr> check_thresholds(
    const BoxSample& sample, double cpu_usage, const StreamFigures& figures,
    std::optional<long long> swapped_initially_kilobytes, const SampleThresholds& thresholds) {
    std::vector<std::exception_ptr> issues;
    if (cpu_usage > thresholds.cpu_usage_threshold) {
        issues.push_back(std::make_exception_ptr(
            CpuUsageThresholdExceededIssue(cpu_usage, thresholds.cpu_usage_threshold)));
    }
    if (sample.storage_failure_event_count && *sample.storage_failure_event_count > 0) {
        issues.push_back(
            std::make_exception_ptr(StorageFailuresIssue(*sample.storage_failure_event_count)));
    }
    // Swap is judged by its growth since the initial reading, so the check is skipped when either
    // reading is absent. With 5000 KB initially and 5300 KB now the growth is 300 KB, which
    // exceeds a threshold of 200 but not one of 300.
    if (swapped_initially_kilobytes && sample.swapped_kilobytes) {
        long long swapped_during_test_kilobytes =
            saturating_sub(*sample.swapped_kilobytes, *swapped_initially_kilobytes);
        if (thresholds.enable_swap_threshold &&
            swapped_during_test_kilobytes > thresholds.swap_threshold_kilobytes) {
            issues.push_back(std::make_exception_ptr(BoxStateError(
                fmt::format("More than {} KB swapped at the box during the tests: {} KB.",
                            thresholds.swap_threshold_kilobytes, swapped_during_test_kilobytes))));
        }
    }
    check_stream_type("live", figures.live, thresholds, issues);
    check_stream_type("archive", figures.archive, thresholds, issues);
    return issues;
}

}  // namespace

// Halves go to the even neighbour: 0.125 gives 12.5 and prints as "12%", 0.375 gives 37.5 and
// prints as "38%".
std::string _percent_rounded(double fraction) {
    return std::to_string(round_half_even(fraction * 100)) + "%";
}

SampleEvaluation _evaluate_sample(const BoxSample& sample, SampleTrack& track,
                                  const StreamFigures& figures, double elapsed_s,
                                  std::optional<long long> swapped_initially_kilobytes,
                                  const SampleThresholds& thresholds) {
    // The caller has to sort out failure markers first; further down cpu_times is dereferenced
    // without a check.
    QUARVEL_ASSERT(!sample.is_failure_marker());
    if (!track.has_baseline()) {
        take_baseline(sample, track);
        return {};
    }
    // Covers the time since the previous sample, not since the baseline, so it must be computed
    // before last_cpu_times is overwritten.
    std::optional<double> cpu_usage = sample.cpu_times->cpu_usage(*track.last_cpu_times);
    // Nothing in the track has changed yet, so a throw here leaves it as the previous sample left
    // it.
    if (!cpu_usage) {
        throw AssertionError("Less then one second passed between CPU usage checks.");
    }
    if (!track.cpu_usage_max || *cpu_usage > *track.cpu_usage_max) {
        track.cpu_usage_max = cpu_usage;
    }
    track.last_cpu_times = sample.cpu_times;
    track.last_tx_rx_errors = sample.tx_rx_errors;
    SampleEvaluation evaluation;
    evaluation.cpu_usage = cpu_usage;
    evaluation.progress_line = progress_line(elapsed_s, *cpu_usage, figures);
    // Compares the previous host reading with this one. The track may take the new reading only
    // afterwards, otherwise the sample would be compared with itself.
    evaluation.host_warning =
        _host_saturation_warning(track.last_host_cpu_times, sample.host_cpu_times);
    track.last_host_cpu_times = sample.host_cpu_times;
    evaluation.issues =
        check_thresholds(sample, *cpu_usage, figures, swapped_initially_kilobytes, thresholds);
    return evaluation;
}

}  // namespace quarvel
