/*
 * Covers the end of a load test: deriving averages and error counts from a SampleTrack, printing
 * them as a text block, and deciding whether the test passed. The conclusion first looks for a
 * hung stream, which ends it without statistics. Otherwise it reads the free RAM, prints the
 * block, and then either reports success or throws one issue wrapping those collected. The fixture
 * builds a healthy measurement that each conclusion test alters as needed, and captures standard
 * output so that text and exception can be checked together.
 */
#include "quarvel/loadtest/load_test_statistics.h"

#include <gtest/gtest.h>

#include "quarvel/core/errors.h"
#include "quarvel/inspection/time_diff.h"
#include "quarvel/loadtest/load_test_conclusion.h"
#include "support/lib/captured_log.h"

namespace quarvel {
namespace {

TEST(LoadTestStatistics, BlockShowsEveryFigure) {
    // The values sit on rounding edges. 0.456 rounds up to 46 %, 0.125 is a tie and goes to the
    // even 12 %, and one byte short of 3 MB is cut down to 2 MB.
    LoadTestStatistics statistics{.live_frame_drops = 1,
                                  .archive_frame_drops = 2,
                                  .tx_rx_errors_during_test = 3,
                                  .cpu_usage_max = 0.456,
                                  .cpu_usage_avg = 0.125,
                                  .ram_free_bytes = 3 * 1048576 - 1,
                                  .streaming_test_duration_s = 14461};
    EXPECT_EQ(_statistics_block(statistics),
              "    Streaming test statistics:\n"
              "        Frame-dropping situation(s) in live stream: 1 (expected 0)\n"
              "        Frame-dropping situation(s) in archive stream: 2 (expected 0)\n"
              "        Box network errors: 3 (expected 0)\n"
              "        Maximum box CPU usage: 46%\n"
              "        Average box CPU usage: 12%\n"
              "        Box free RAM: 2 MB\n"
              "        Streaming test duration: 14461 s");
}

TEST(LoadTestStatistics, FiguresWithoutABaselineAreNotAvailable) {
    SampleTrack no_baseline;
    EXPECT_FALSE(_average_cpu_usage(no_baseline));
    EXPECT_FALSE(_tx_rx_errors_during_test(no_baseline));
    // A baseline alone gives network errors but no average: no period was measured.
    SampleTrack baseline_only{BoxCpuTimes{100, 10}, BoxCpuTimes{100, 10}, 4, 4,
                              std::nullopt,         std::nullopt};
    EXPECT_FALSE(_average_cpu_usage(baseline_only));
    EXPECT_EQ(_tx_rx_errors_during_test(baseline_only), 0);
    // Average usage is the busy time gained over the uptime gained, (40 - 10) / (200 - 100) = 0.3,
    // whatever the stored maximum of 0.5 says. Network errors are 6 - 4 = 2, so those counted
    // before the test are left out.
    SampleTrack measured{BoxCpuTimes{100, 10}, BoxCpuTimes{200, 40}, 4, 6, 0.5, std::nullopt};
    EXPECT_DOUBLE_EQ(*_average_cpu_usage(measured), 0.3);
    EXPECT_EQ(_tx_rx_errors_during_test(measured), 2);

    // Default statistics have no optional figures, and these must read N/A, not zero.
    std::string block = _statistics_block({});
    EXPECT_NE(block.find("        Box network errors: N/A (expected 0)\n"
                         "        Maximum box CPU usage: N/A\n"
                         "        Average box CPU usage: N/A\n"
                         "        Box free RAM: N/A\n"),
              std::string::npos)
        << block;
}

// Holds the inputs of a conclusion in a state that passes. Tests change single fields before
// calling conclude().
class LoadTestConclusion : public ::testing::Test {
protected:
    LoadTestConclusion() {
        // These two numbers appear in the success line as test #2 with 4 virtual cameras.
        context.label = {2, 4};
        // The extra 0.2 s keeps the printed duration at 10 s even if a little time goes by before
        // the conclusion reads the clock.
        context.streaming_test_started_at_s = host_wall_clock_s() - 10.2;
        // A fresh timestamp means the streams have just been heard from; an old one would count as
        // a hang.
        measurement.timestamp_s = host_wall_clock_s();
        // One live frame drop shows in the statistics but does not fail the test by itself, since
        // no issue was collected for it.
        measurement.figures = {{1, 0}, {0, 0}};
    }

    // Concludes and returns the console output; `error` takes what was thrown.
    std::string conclude(const std::function<long long()>& read_ram,
                         std::exception_ptr* error = nullptr) {
        ::testing::internal::CaptureStdout();
        try {
            _conclude_load_test(measurement, context, read_ram);
        } catch (...) {
            // With nowhere to store the exception it goes on to the caller. The capture has to be
            // ended first, because googletest allows one stdout capture at a time and the next
            // test would fail to start its own.
            if (!error) {
                ::testing::internal::GetCapturedStdout();
                throw;
            }
            *error = std::current_exception();
        }
        return ::testing::internal::GetCapturedStdout();
    }

    testkit::CapturedLog log;
    MeasurementContext context;
    MeasurementResult measurement;
};

std::exception_ptr issue(const std::string& message) {
    return std::make_exception_ptr(QuarvelIssue(message));
}

TEST_F(LoadTestConclusion, PassingTestReportsStatisticsThenSuccess) {
    // The 5 bytes above 512 MB vanish in the whole-megabyte figure.
    std::string output = conclude([] { return 512LL * 1048576 + 5; });
    EXPECT_EQ(output,
              "    Streaming test statistics:\n"
              "        Frame-dropping situation(s) in live stream: 1 (expected 0)\n"
              "        Frame-dropping situation(s) in archive stream: 0 (expected 0)\n"
              "        Box network errors: N/A (expected 0)\n"
              "        Maximum box CPU usage: N/A\n"
              "        Average box CPU usage: N/A\n"
              "        Box free RAM: 512 MB\n"
              "        Streaming test duration: 10 s\n"
              "    Streaming test #2 with 4 virtual camera(s) succeeded.\n");
}

TEST_F(LoadTestConclusion, IssuesAndAFailedRamReadFailTheTestAfterTheStatistics) {
    // Two collected issues plus the failed RAM read make the three counted in the message below.
    measurement.issues = {issue("first"), issue("second")};
    std::exception_ptr error;
    std::string output =
        conclude([]() -> long long { throw BoxFileContentError("/proc/meminfo"); }, &error);
    EXPECT_NE(output.find("        Box free RAM: N/A\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("succeeded"), std::string::npos);
    try {
        std::rethrow_exception(error);
    } catch (const QuarvelIssue& failure) {
        EXPECT_STREQ(failure.type_name(), "QuarvelIssue");
        EXPECT_EQ(failure.message(), "3 issue(s) detected:");
        ASSERT_EQ(failure.sub_issues().size(), 3u);
        // Equal exception pointers refer to the same exception object, so collected issues are
        // passed on as they are and in order, with the RAM failure last.
        EXPECT_EQ(failure.sub_issues()[0], measurement.issues[0]);
        EXPECT_EQ(failure.sub_issues()[1], measurement.issues[1]);
        // The RAM failure arrives wrapped: the outer error says what could not be fetched, and the
        // original BoxFileContentError is kept inside as the cause.
        try {
            std::rethrow_exception(failure.sub_issues()[2]);
        } catch (const UnableToFetchDataFromBox& ram) {
            EXPECT_EQ(ram.message(), "Unable to fetch box RAM usage");
            ASSERT_EQ(ram.original_exception().size(), 1u);
            EXPECT_THROW(std::rethrow_exception(ram.original_exception()[0]), BoxFileContentError);
        }
    }
}

// A box file error becomes an issue, but a plain std::runtime_error is not turned into one and
// leaves the conclusion unchanged.
TEST_F(LoadTestConclusion, RamReadFailureOfOtherKindsEndsTheTest) {
    EXPECT_THROW(conclude([]() -> long long { throw std::runtime_error("boom"); }),
                 std::runtime_error);
}

TEST_F(LoadTestConclusion, HungStreamFailsWithoutStatisticsOrCollectedIssues) {
    measurement.issues = {issue("collected")};
    struct Case {
        double silent_for_s;
        bool hung;
    };
    // The two silences lie on either side of the hang limit: 6 s is a hang, 4 s is not.
    for (Case c : {Case{6, true}, Case{4, false}}) {
        measurement.timestamp_s = host_wall_clock_s() - c.silent_for_s;
        std::exception_ptr error;
        // Zero free bytes is a valid reading, not a failure, so the case without a hang ends with
        // just the one collected issue.
        std::string output = conclude([] { return 0LL; }, &error);
        try {
            std::rethrow_exception(error);
        } catch (const FennickStreamingIssue& hang) {
            EXPECT_TRUE(c.hung);
            EXPECT_EQ(hang.message(),
                      "Streaming video from the Server FAILED: the stream has hung; can be caused "
                      "by network issues or Server issues.");
            // The hang is reported alone: the issue collected earlier is not attached, and no
            // statistics were printed.
            EXPECT_TRUE(hang.sub_issues().empty());
            EXPECT_EQ(output, "");
        } catch (const QuarvelIssue& issues) {
            EXPECT_FALSE(c.hung);
            EXPECT_EQ(issues.message(), "1 issue(s) detected:");
        }
    }
}

}  // namespace
}  // namespace quarvel
