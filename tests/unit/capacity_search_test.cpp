/*
 * Drives the capacity search with a made-up box, so the exact order of the counts can be compared
 * with written-out lists. next_count() names the count to try and record() takes its verdict and
 * moves the search on, until next_count() comes back empty. Counts double until one fails, the gap
 * between the best pass and the lowest failure is halved, and the winner must pass a second time.
 * The later tests cover the LOW:HIGH text of a range and the wording of a result.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarvel/core/errors.h"
#include "quarvel/loadtest/capacity_range.h"
#include "quarvel/loadtest/capacity_search.h"
#include "quarvel/loadtest/capacity_verdict.h"

namespace quarvel {
namespace {

// Runs a search to its end against a box that passes a count when `passes` says so, and
// returns the counts tried, in order.
std::vector<long long> run_search(CapacitySearch& search,
                                  const std::function<bool(long long, int)>& passes) {
    std::vector<long long> tried;
    // `step` numbers the load tests from 0, so a predicate can answer differently when the same
    // count comes round again.
    for (int step = 0; auto count = search.next_count(); ++step) {
        if (step > 100) {
            ADD_FAILURE() << "the search does not end";
            break;
        }
        tried.push_back(*count);
        search.record(passes(*count, step));
    }
    return tried;
}

TEST(CapacitySearch, FindsTheLargestPassingCountAndConfirmsIt) {
    struct Case {
        long long low, high, capacity;
        std::vector<long long> tried;
    };
    // In the third row 20 fails after 10 passed, so the middle, 15, is tried and fails; then 12,
    // the middle of 10 and 15 rounded down, passes and 13 fails. 12 and 13 are neighbours, which
    // ends the halving, and the last 12 is the confirmation.
    const std::vector<Case> cases = {
        // grows 1, 2, 4 ... until 32 fails, bisects 16..32, confirms 23
        {1, 999, 23, {1, 2, 4, 8, 16, 32, 24, 20, 22, 23, 23}},
        // the top of the range passes: confirmed there, nothing above is tried
        {4, 40, 100, {4, 8, 16, 32, 40, 40}},
        // the first doubling fails: bisects between LOW and it
        {10, 64, 12, {10, 20, 15, 12, 13, 12}},
        // LOW is the capacity
        {5, 5, 5, {5, 5}},
        {3, 64, 3, {3, 6, 4, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity));
        CapacitySearch search(c.low, c.high);
        auto tried = run_search(search, [&](long long count, int) { return count <= c.capacity; });
        EXPECT_EQ(tried, c.tried);
        ASSERT_TRUE(search.capacity());
        EXPECT_EQ(*search.capacity(), std::min(c.capacity, c.high));
        EXPECT_EQ(search.first_failing().has_value(), c.capacity < c.high);
        if (search.first_failing()) {
            EXPECT_EQ(*search.first_failing(), c.capacity + 1);
        }
    }
}

TEST(CapacitySearch, TakesFewerLoadTestsThanALinearWalk) {
    // 7 leaves the least room: 1, 2, 4, 8, 6, 7 and the confirming 7 are 7 load tests, against 8
    // for the walk.
    for (long long capacity : {7LL, 23LL, 100LL, 500LL}) {
        CapacitySearch search(1, 999);
        auto tried = run_search(search, [&](long long count, int) { return count <= capacity; });
        EXPECT_EQ(search.capacity(), capacity);
        // a linear walk from 1 needs capacity + 1 load tests
        EXPECT_LT(static_cast<long long>(tried.size()), capacity + 1) << capacity;
    }
}

TEST(CapacitySearch, EndsWithoutCapacityWhenLowFails) {
    CapacitySearch search(8, 64);
    auto tried = run_search(search, [](long long, int) { return false; });
    EXPECT_EQ(tried, (std::vector<long long>{8}));
    EXPECT_FALSE(search.capacity());
    EXPECT_TRUE(search.done());
}

TEST(CapacitySearch, AFailedConfirmationSearchesBelowIt) {
    // 23 passes at its first try (the tenth load test) and then fails its confirmation: the answer
    // is the next count below that passes twice.
    CapacitySearch search(1, 999);
    // 22 already passed at step 8, so the one extra try after the failed confirmation is its
    // second pass. The failure of 23 at step 10 replaces 24 as the lowest failing count.
    auto tried = run_search(
        search, [](long long count, int step) { return count < 23 || (count == 23 && step == 9); });
    EXPECT_EQ(tried, (std::vector<long long>{1, 2, 4, 8, 16, 32, 24, 20, 22, 23, 23, 22}));
    EXPECT_EQ(search.capacity(), 22);
    EXPECT_EQ(search.first_failing(), 23);

    // the confirmation of LOW fails: no capacity
    CapacitySearch low_flaky(4, 4);
    run_search(low_flaky, [](long long, int step) { return step == 0; });
    EXPECT_FALSE(low_flaky.capacity());
}

TEST(CapacitySearch, AResolutionStopsTheBisectionEarlier) {
    // capacity 27: 4, 8, 16, 32 fail; 24 passes; 24..32 is within 8: 24 is confirmed
    CapacitySearch search(4, 64, 8);
    auto tried = run_search(search, [](long long count, int) { return count <= 27; });
    EXPECT_EQ(tried, (std::vector<long long>{4, 8, 16, 32, 24, 24}));
    EXPECT_EQ(search.capacity(), 24);
    // This is the lowest count seen to fail, not the capacity plus one: 25 to 31 were not tried.
    EXPECT_EQ(search.first_failing(), 32);
    EXPECT_THROW(CapacitySearch(1, 4, 0), std::invalid_argument);
}

TEST(CapacitySearch, RefusesABadRangeAndRecordsAfterTheEnd) {
    EXPECT_THROW(CapacitySearch(0, 4), std::invalid_argument);
    EXPECT_THROW(CapacitySearch(5, 4), std::invalid_argument);
    CapacitySearch search(1, 1);
    // Verdicts can be recorded without asking for next_count(): the first is for count 1, the
    // second confirms it and ends the search. A third has no count to belong to.
    search.record(true);
    search.record(true);
    EXPECT_TRUE(search.done());
    EXPECT_THROW(search.record(true), std::logic_error);
}

TEST(CapacityRange, ParsesBoundsAndRefusesBadOnes) {
    struct Good {
        const char* text;
        std::optional<long long> low, high;
    };
    // A side left out stays empty instead of taking a limit, so it can be told from a written 1 or
    // 999.
    for (const Good& g : std::vector<Good>{{"", {}, {}},
                                           {"4:64", 4, 64},
                                           {"8:", 8, {}},
                                           {":32", {}, 32},
                                           {":", {}, {}},
                                           {"7:7", 7, 7},
                                           {"1:999", 1, 999}}) {
        SCOPED_TRACE(g.text);
        CapacityRange range = parse_capacity_range(g.text);
        EXPECT_EQ(range.low, g.low);
        EXPECT_EQ(range.high, g.high);
    }
    struct Bad {
        const char* text;
        const char* message;
    };
    // The text is split at its first colon, which is why '4:8:16' has '8:16' as its high side.
    // Without a colon a text is refused unless it is empty.
    for (const Bad& b :
         std::vector<Bad>{{"64:4", "The lowest camera count 64 is above the highest, 4."},
                          {"0:4", "The lowest camera count 0 is not between 1 and 999."},
                          {"-2:4", "The lowest camera count -2 is not between 1 and 999."},
                          {"1:1000", "The highest camera count 1000 is not between 1 and 999."},
                          {"a:4", "The lowest camera count 'a' is not a whole number."},
                          {"4:8:16", "The highest camera count '8:16' is not a whole number."},
                          {" 4:8", "The lowest camera count ' 4' is not a whole number."},
                          {"16", "'16' is not a range of camera counts LOW:HIGH."}}) {
        SCOPED_TRACE(b.text);
        try {
            parse_capacity_range(b.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), b.message);
        }
    }
}

TEST(CapacityVerdict, NamesTheFailureAndTheCapacity) {
    auto issue = std::make_exception_ptr(QuarvelIssue(
        "2 issue(s) detected:", nullptr,
        {std::make_exception_ptr(CpuUsageThresholdExceededIssue(0.61, 0.5)),
         std::make_exception_ptr(
             QuarvelIssue("64 frame-dropping situation(s) detected in live streams."))}));
    // The heading of the outer issue is dropped, the nested messages are joined with semicolons
    // and their closing full stops go, so the reason fits inside a longer line.
    EXPECT_EQ(load_test_failure_reason(issue),
              "CPU usage threshold exceeded; 64 frame-dropping situation(s) detected in live "
              "streams");
    EXPECT_EQ(load_test_failure_reason(std::make_exception_ptr(InsufficientResourcesError(
                  "Not enough free RAM on the box for 9 camera(s); maximum number of cameras "
                  "is 8."))),
              "Not enough free RAM on the box for 9 camera(s); maximum number of cameras is 8");

    CapacitySearch search(1, 999);
    run_search(search, [](long long count, int) { return count <= 23; });
    EXPECT_EQ(capacity_line(search, "CPU usage threshold exceeded"),
              "CAPACITY: 23 cameras (24 cameras: CPU usage threshold exceeded)");
    // With a single count that passes there is no failing count, so the brackets name the top of
    // the range instead of a reason.
    CapacitySearch top(1, 1);
    run_search(top, [](long long, int) { return true; });
    EXPECT_EQ(capacity_line(top, ""), "CAPACITY: 1 camera (the highest count searched)");
}

}  // namespace
}  // namespace quarvel
