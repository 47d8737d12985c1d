/*
 * Tests the step that turns one box sample into a progress line and a list of issues. The
 * SampleTrack carries the state between calls: the first sample fills it as a baseline, and CPU
 * usage for a later one is measured from the sample before it. Call order therefore matters, and
 * several tests begin with baseline_track() to get past the first step. Issues come back as
 * exception pointers instead of being thrown, and messages() turns them into text for comparison.
 */
#include "quarvel/loadtest/sample_evaluation.h"

#include <gtest/gtest.h>

#include <functional>

#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

// The defaults describe a healthy box: no storage failures, no network errors and a known swap
// figure of zero. Host CPU times are left unset, so a test that wants them fills in the field
// afterwards.
BoxSample box_sample(double uptime_s, double busy_time_s, long long storage_failures = 0,
                     long long tx_rx_errors = 0, std::optional<long long> swapped_kilobytes = 0) {
    return {BoxCpuTimes{uptime_s, busy_time_s}, storage_failures, tx_rx_errors, swapped_kilobytes,
            std::nullopt};
}

// A track whose baseline is at uptime 100 s with 10 s busy and 5 network errors.
SampleTrack baseline_track() {
    // The empty track is what makes this call a baseline. The missing progress line confirms that
    // the sample was taken as one.
    SampleTrack track;
    SampleEvaluation evaluation =
        _evaluate_sample(box_sample(100, 10, 0, 5), track, {}, 0.2, 0, SampleThresholds{});
    EXPECT_FALSE(evaluation.progress_line);
    return track;
}

// Rethrowing is the way to reach the object behind an exception_ptr. The type name goes in front
// of the message because different issue types are expected in one list. An exception that is not
// a QuarvelError escapes and fails the test.
std::vector<std::string> messages(const std::vector<std::exception_ptr>& issues) {
    std::vector<std::string> texts;
    for (const auto& issue : issues) {
        try {
            std::rethrow_exception(issue);
        } catch (const QuarvelError& error) {
            texts.push_back(std::string(error.type_name()) + ": " + error.message());
        }
    }
    return texts;
}

TEST(LoadTestSampleEvaluation, FirstSampleIsOnlyTheBaseline) {
    SampleTrack track;
    // 99 drops and a lag of 99 s, together with 90 busy seconds out of 100 and 3 storage failures,
    // would look bad in a later sample. Here they must raise nothing.
    StreamFigures bad{{99, 99000000}, {99, 99000000}};
    SampleEvaluation evaluation =
        _evaluate_sample(box_sample(100, 90, 3, 7, 999999), track, bad, 61, 0, SampleThresholds{});
    EXPECT_FALSE(evaluation.progress_line);
    EXPECT_TRUE(evaluation.issues.empty());
    ASSERT_TRUE(track.has_baseline());
    EXPECT_EQ(track.first_cpu_times->uptime_s, 100);
    EXPECT_EQ(track.last_cpu_times->uptime_s, 100);
    EXPECT_EQ(track.first_tx_rx_errors, 7);
    EXPECT_EQ(track.last_tx_rx_errors, 7);
    // Usage needs two samples to form a period, so the maximum is still unset.
    EXPECT_FALSE(track.cpu_usage_max);
}

TEST(LoadTestSampleEvaluation, ProgressLineAgainstTheLatestSample) {
    SampleTrack track = baseline_track();
    // Limits wide enough that 92.5 % usage and 2 drops raise no issue, which leaves the progress
    // line as the thing under test.
    SampleThresholds lenient{.cpu_usage_threshold = 1.0, .max_allowed_frame_drops = 10};
    StreamFigures figures{{2, 1234567}, {0, 0}};
    // 37 busy seconds in 40: 92.5 % shows as the even 92.
    SampleEvaluation first =
        _evaluate_sample(box_sample(140, 47, 0, 6), track, figures, 60.5, std::nullopt, lenient);
    EXPECT_EQ(first.progress_line,
              "    60 seconds passed; box CPU usage: 92%, frame-dropping situations: 2 (live), 0 "
              "(archive), stream lag at least: 1.235 s (live), 0.000 s (archive).");
    EXPECT_TRUE(first.issues.empty());
    // The next period is measured from the latest sample, not the baseline; the maximum stays.
    SampleEvaluation second =
        _evaluate_sample(box_sample(180, 57, 0, 9), track, figures, 121.5, std::nullopt, lenient);
    EXPECT_EQ(second.progress_line->substr(0, 49),
              "    122 seconds passed; box CPU usage: 25%, frame");
    // The maximum keeps the unrounded 37 / 40, not the 92 % that was printed.
    EXPECT_DOUBLE_EQ(*track.cpu_usage_max, 0.925);
    EXPECT_EQ(track.first_tx_rx_errors, 5);
    EXPECT_EQ(track.last_tx_rx_errors, 9);
    EXPECT_EQ(track.last_cpu_times->uptime_s, 180);
    EXPECT_EQ(track.first_cpu_times->uptime_s, 100);
}

// The host's CPU over the same period as the box's: a saturated host gives a warning beside the
// progress line and changes neither the line nor the issues.
TEST(LoadTestSampleEvaluation, SaturatedHostIsAWarningBesideTheProgressLine) {
    SampleTrack track;
    BoxSample baseline = box_sample(100, 10);
    baseline.host_cpu_times = HostCpuTimes{10, 50};
    _evaluate_sample(baseline, track, {}, 0.2, 0, SampleThresholds{});
    BoxSample saturated = box_sample(140, 47);
    // The host figures grow by 9.5 and 10 since the baseline, which makes 95 %.
    saturated.host_cpu_times = HostCpuTimes{19.5, 60};
    SampleEvaluation evaluation = _evaluate_sample(saturated, track, {}, 40, 0, SampleThresholds{});
    EXPECT_EQ(evaluation.host_warning->substr(0, 35), "    WARNING: Host CPU usage: 95%. T");
    EXPECT_EQ(evaluation.progress_line->substr(0, 42),
              "    40 seconds passed; box CPU usage: 92%,");
    // The box's own 92.5 % is over the default limit of 50 %, so this one issue comes from the box
    // and none is added for the host.
    EXPECT_EQ(messages(evaluation.issues),
              std::vector<std::string>{
                  "CpuUsageThresholdExceededIssue: CPU usage 92% exceeds maximum (50%)."});
    // The next period counts from this sample.
    BoxSample quiet = box_sample(180, 57);
    // Growth of 0.5 against 10 is 5 % for the host, so no warning is due.
    quiet.host_cpu_times = HostCpuTimes{20, 70};
    EXPECT_FALSE(_evaluate_sample(quiet, track, {}, 80, 0, SampleThresholds{}).host_warning);
}

TEST(LoadTestSampleEvaluation, ThresholdsAtTheirLimitPassAndAboveThemRaiseInCheckOrder) {
    SampleThresholds limits{.cpu_usage_threshold = 0.5,
                            .enable_swap_threshold = true,
                            .swap_threshold_kilobytes = 100,
                            .max_allowed_frame_drops = 2,
                            .worst_allowed_stream_lag_us = 5000000};
    // Usage 50/100 = 0.5; 100 KiB swapped since the start (1000 then 1100).
    SampleTrack at_limit = baseline_track();
    SampleEvaluation passing = _evaluate_sample(box_sample(200, 60, 0, 5, 1100), at_limit,
                                                {{2, 5000000}, {2, 5000000}}, 60, 1000, limits);
    // The streamed text is evaluated only when the expectation fails, so indexing element 0 is not
    // reached while the list is empty.
    EXPECT_TRUE(passing.issues.empty()) << messages(passing.issues)[0];

    SampleTrack above = baseline_track();
    // Most figures are just over their limit: 51 busy seconds in 100, 1101 - 1000 = 101 KB
    // swapped, 3 live drops against 2. The live lag of 5000001 us fails although it prints as
    // 5.000 seconds, because the comparison uses microseconds and the message is rounded.
    // Comparing whole vectors also fixes the order of the issues.
    SampleEvaluation failing = _evaluate_sample(box_sample(200, 61, 4, 5, 1101), above,
                                                {{3, 5000001}, {5, 6543210}}, 60, 1000, limits);
    EXPECT_EQ(messages(failing.issues),
              (std::vector<std::string>{
                  "CpuUsageThresholdExceededIssue: CPU usage 51% exceeds maximum (50%).",
                  "StorageFailuresIssue: 4 Storage failures detected",
                  "BoxStateError: More than 100 KB swapped at the box during the tests: 101 KB.",
                  "QuarvelIssue: 3 frame-dropping situation(s) detected in live streams.",
                  "FennickStreamingIssue: Lag of one of live streams reached 5.000 seconds.",
                  "QuarvelIssue: 5 frame-dropping situation(s) detected in archive streams.",
                  "FennickStreamingIssue: Lag of one of archive streams reached 6.543 seconds.",
              }));
}

TEST(LoadTestSampleEvaluation, SwapIsCheckedOnlyWhenEnabledAndBothValuesAreKnown) {
    struct Case {
        bool enabled;
        std::optional<long long> initially;
        std::optional<long long> now;
        size_t issue_count;
    };
    // The swap figure is the same 5000 KB wherever it is known. Turning the check off, or losing
    // either end of the difference, must silence the issue instead of treating the unknown value
    // as zero.
    const Case cases[] = {
        {true, 0, 5000, 1},
        {false, 0, 5000, 0},
        {true, std::nullopt, 5000, 0},
        {true, 0, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SampleTrack track = baseline_track();
        SampleThresholds thresholds{.enable_swap_threshold = c.enabled};
        // 10 busy seconds in 100 stay well under the CPU limit, so the issue count reflects swap
        // alone.
        auto evaluation = _evaluate_sample(box_sample(200, 20, 0, 5, c.now), track, {}, 60,
                                           c.initially, thresholds);
        EXPECT_EQ(evaluation.issues.size(), c.issue_count) << c.enabled;
    }
}

TEST(LoadTestSampleEvaluation, EqualUptimeIsAFailedInvariant) {
    SampleTrack track = baseline_track();
    // The track's latest sample is also at uptime 100, so the period is zero and usage would be a
    // division by zero. The assertion stops the evaluation before that.
    EXPECT_STREQ(testkit::thrown<AssertionError>([&] {
                     _evaluate_sample(box_sample(100, 20), track, {}, 60, 0, SampleThresholds{});
                 })->what(),
                 "Less then one second passed between CPU usage checks.");
}

}  // namespace
}  // namespace quarvel
