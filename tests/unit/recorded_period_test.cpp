/*
 * Checks how recorded periods become a list of gaps, from the server's JSON reply to the message
 * about a camera. A reply is parsed into periods sorted by start, the periods are laid over a time
 * window, and uncovered stretches above a limit come out as gaps. Cameras with such gaps are then
 * collected, and each gets a message with the count and the longest gap. Times are in
 * milliseconds, and a duration of -1 means that the period is still being recorded.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "quarvel/api/recorded_period.h"
#include "quarvel/api/server_replies.h"
#include "quarvel/loadtest/recording_check.h"

namespace quarvel {
namespace {

using Spans = std::vector<std::pair<long long, long long>>;

// Turns gaps into plain start and end pairs, so that a whole expected list can be written as a
// literal and compared in one step.
Spans spans(const std::vector<RecordingGap>& gaps) {
    Spans result;
    for (const RecordingGap& gap : gaps) {
        result.emplace_back(gap.start_ms, gap.end_ms);
    }
    return result;
}

TEST(RecordingGaps, FindsUncoveredStretchesLongerThanAllowed) {
    struct Case {
        const char* name;
        std::vector<RecordedPeriod> periods;
        Spans gaps;
    };
    // The window is [10000, 70000), gaps up to 1000 ms allowed.
    const std::vector<Case> cases = {
        {"one period covers it", {{0, 80000}}, {}},
        {"still recording", {{9000, -1}}, {}},
        {"nothing recorded", {}, {{10000, 70000}}},
        {"a 3 s pause", {{0, 30000}, {33000, -1}}, {{30000, 33000}}},
        {"a pause of exactly the limit", {{0, 30000}, {31000, -1}}, {}},
        {"started late, ended early", {{12000, 50000}}, {{10000, 12000}, {62000, 70000}}},
        {"overlapping, unsorted", {{40000, -1}, {5000, 15000}, {15000, 11000}}, {{26000, 40000}}},
        {"periods outside the window", {{0, 5000}, {80000, -1}}, {{10000, 70000}}},
    };
    // A period is a start and a duration, not an end. In the unsorted case the periods cover 5000
    // to 20000 and 15000 to 26000, which merge, so the only gap runs from 26000 to the open period
    // at 40000.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(spans(recording_gaps(c.periods, 10000, 70000, 1000)), c.gaps);
    }
}

// Starts, durations and the server's time are the server's numbers: near the ends of the
// range the gaps keep to what the numbers say, without overflowing.
TEST(RecordingGaps, ServerNumbersAtTheEndsOfTheRange) {
    constexpr long long MAX = std::numeric_limits<long long>::max();
    constexpr long long MIN = std::numeric_limits<long long>::min();
    struct Case {
        const char* name;
        std::vector<RecordedPeriod> periods;
        long long from_ms;
        long long to_ms;
        Spans gaps;
    };
    // MAX - 5000 plus a duration of MAX would overflow, so that period counts as lasting to the
    // end of the range. The period that starts at 1 leaves 1 ms uncovered at the front, which is
    // below the 1000 ms limit and gives no gap.
    const std::vector<Case> cases = {
        {"a period that would end past the range",
         {{MAX - 5000, MAX}},
         MAX - 10000,
         MAX - 1,
         {{MAX - 10000, MAX - 5000}}},
        {"a duration near the range's end", {{1, MAX}}, 0, 60000, {}},
        {"nothing recorded over the whole range", {}, MIN, MAX, {{MIN, MAX}}},
        {"a pause across the whole range",
         {{MIN, 1000}, {MAX - 10, -1}},
         MIN,
         MAX,
         {{MIN + 1000, MAX - 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(spans(recording_gaps(c.periods, c.from_ms, c.to_ms, 1000)), c.gaps);
    }
    // The true length is 2^64 - 1 ms, which long long cannot hold, so the duration stops at MAX.
    EXPECT_EQ((RecordingGap{MIN, MAX}.duration_ms()), MAX);

    // The measured span starts at the server's time and ends where the range does.
    EXPECT_EQ(_measured_span_ms(MAX - 1000, 60000), std::make_pair(MAX - 1000, MAX));
    EXPECT_EQ(_measured_span_ms(5000, 60000), std::make_pair(5000LL, 65000LL));
    auto found = _find_recording_gaps(
        [](const std::string&) { return std::vector<RecordedPeriod>{}; }, {"cam"}, MIN, MAX);
    ASSERT_EQ(found.size(), 1u);
    // MAX ms is 9223372036854775.807 s. Doubles of that size are 2 apart, so the nearest one is
    // 9223372036854776 and the decimals read as zeros.
    EXPECT_EQ(recording_gap_message(found[0]),
              "Recording of camera cam has 1 gap(s) longer than 1 s; the longest is "
              "9223372036854776.000 s.");
}

TEST(RecordedPeriods, ReadsEveryServersPeriodsSorted) {
    // The numbers arrive as JSON strings. Server a comes first in the reply with the later start,
    // so the order expected below shows that sorting spans the servers.
    auto periods = _recorded_periods(
        R"({"error": "0", "errorString": "", "reply": [)"
        R"({"guid": "a", "periods": [{"startTimeMs": "5000", "durationMs": "-1"}]},)"
        R"({"guid": "b", "periods": [{"startTimeMs": "1000", "durationMs": "2000"}]}]})");
    ASSERT_EQ(periods.size(), 2u);
    EXPECT_EQ(periods[0].start_ms, 1000);
    EXPECT_EQ(periods[0].duration_ms, 2000);
    EXPECT_EQ(periods[1].start_ms, 5000);
    EXPECT_EQ(periods[1].duration_ms, -1);

    EXPECT_TRUE(_recorded_periods(R"({"error": "0", "reply": []})").empty());
    EXPECT_THROW(_recorded_periods(R"({"error": "2", "errorString": "no", "reply": []})"),
                 std::runtime_error);
    // Only std::exception is expected here, so the kind of error for a start that is no number is
    // left open.
    EXPECT_THROW(_recorded_periods(R"({"error": "0", "reply": [{"periods": [{"startTimeMs": "x",)"
                                   R"( "durationMs": "1"}]}]})"),
                 std::exception);
}

TEST(RecordingCheck, NamesTheCamerasWithGapsAndTheLongest) {
    // Stands in for the server's answer per camera. The periods of "paused" end at 20000 and
    // 33020, and the next ones start at 23020 and 34500, which leaves gaps of 3020 ms and 1480 ms,
    // both above the limit of 1 s.
    auto periods_of = [](const std::string& camera_id) -> std::vector<RecordedPeriod> {
        if (camera_id == "paused") {
            return {{0, 20000}, {23020, 10000}, {34500, -1}};
        }
        return {{0, -1}};
    };
    auto found = _find_recording_gaps(periods_of, {"steady", "paused"}, 10000, 60000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].camera_id, "paused");
    EXPECT_EQ(spans(found[0].gaps), (Spans{{20000, 23020}, {33020, 34500}}));
    EXPECT_EQ(recording_gap_message(found[0]),
              "Recording of camera paused has 2 gap(s) longer than 1 s; the longest is 3.020 s.");
}

}  // namespace
}  // namespace quarvel
