/*
 * Runs a capacity search by feeding load test verdicts to a CapacitySearch. _find_capacity asks it
 * for a count, runs one load test at that count through run_step, and records pass or fail until
 * no count is left. Failures are kept along the way, so that the error of the lowest count can be
 * rethrown and the reason at the first failing count returned. A separate helper derives a default
 * upper bound from the box's free RAM.
 */
#include "quarvel/loadtest/capacity_driver.h"

#include <fmt/format.h>
#include <algorithm>
#include <map>

#include "quarvel/core/error_report.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/report.h"
#include "quarvel/loadtest/box_ram_check.h"
#include "quarvel/loadtest/capacity_range.h"
#include "quarvel/loadtest/capacity_verdict.h"

namespace quarvel {
namespace {

const char* phase_name(CapacitySearch::Phase phase) {
    switch (phase) {
        case CapacitySearch::Phase::growing:
            return "growing";
        case CapacitySearch::Phase::bisecting:
            return "bisecting";
        case CapacitySearch::Phase::confirming:
            return "confirming";
        case CapacitySearch::Phase::done:
            break;
    }
    return "done";
}

// Runs one load test; returns its failure, or null when it passed. Only what a search
// learns from is caught: issues and a RAM shortage for the count.
std::exception_ptr run_step(const LoadTestEnvironment& environment, const LoadTestLabel& label,
                            LoadTestRunState& state) {
    try {
        _run_load_test(environment, label, state);
        return nullptr;
    } catch (const QuarvelIssue&) {
        return std::current_exception();
    } catch (const InsufficientResourcesError&) {
        return std::current_exception();
    }
}

void report_failed_step(const LoadTestLabel& label, const std::exception_ptr& failure) {
    report(fmt::format("    Load test #{} with {} failed:", label.test_number,
                       camera_count_text(label.test_camera_count)));
    _do_report_exception(failure, 2);
    log::write("Load test failure:\n" + format_error_trace(failure));
}

}  // namespace

CapacitySearchOutcome _find_capacity(const LoadTestEnvironment& environment, long long low,
                                     long long high, long long resolution,
                                     const std::function<void()>& between_steps,
                                     LoadTestRunState& state) {
    // The constructor throws std::invalid_argument for a bad range or resolution, so nothing is
    // reported or run for one.
    CapacitySearchOutcome outcome{CapacitySearch(low, high, resolution), {}};
    CapacitySearch& search = outcome.search;
    report(fmt::format("Searching for the capacity between {} and {}{}.", camera_count_text(low),
                       camera_count_text(high),
                       resolution > 1 ? fmt::format(", to within {}", camera_count_text(resolution))
                                      : std::string()));
    std::map<long long, std::string> failure_reasons;
    std::exception_ptr low_failure;
    int test_number = 0;
    while (auto count = search.next_count()) {
        if (test_number > 0) {
            // This is outside run_step, so an error while clearing the server is not taken for a
            // failed count and ends the search.
            between_steps();
        }
        ++test_number;
        report(fmt::format("\nCapacity search step #{}: {} ({}).", test_number,
                           camera_count_text(*count), phase_name(search.phase())));
        const LoadTestLabel label{test_number, *count};
        std::exception_ptr failure = run_step(environment, label, state);
        if (failure) {
            report_failed_step(label, failure);
            // A count fails at most once: after a failure the search only tries lower counts, so
            // no reason is overwritten.
            failure_reasons[*count] = load_test_failure_reason(failure);
            if (*count == low) {
                low_failure = failure;
            }
        }
        search.record(!failure);
    }
    // Without a capacity, `low` itself failed, either on its first load test or on the confirming
    // one after an earlier pass, so low_failure is set here.
    if (!search.capacity()) {
        std::rethrow_exception(low_failure);
    }
    if (search.first_failing()) {
        outcome.first_failing_reason = failure_reasons[*search.first_failing()];
    }
    return outcome;
}

long long _capacity_search_default_high(long long ram_free_bytes,
                                        long long ram_per_camera_megabytes) {
    const long long per_camera = ram_per_camera_megabytes * BYTES_PER_MEGABYTE;
    // A zero RAM setting would divide by zero and a negative one has no meaning, so the maximum
    // alone then bounds the range. The division rounds down: RAM for 7.9 cameras allows 7, and RAM
    // for less than one gives 0, which the clamp raises to 1 to keep the search range valid.
    const long long allowed = per_camera > 0 ? ram_free_bytes / per_camera : MAX_CAMERA_COUNT;
    return std::clamp(allowed, 1LL, MAX_CAMERA_COUNT);
}

}  // namespace quarvel
