/*
 * Runs the load tests of a whole run, either one per configured camera count or as a capacity
 * search. Both take the swap reading first, pass one LoadTestRunState through the load tests, then
 * compare the box's clock with the host's and derive the sizing from the figures of the last load
 * test. An error thrown by a load test or the search skips these closing steps. The plain run logs
 * its sizing, while the search reports it and returns the capacity line.
 */
#include "quarvel/loadtest/load_test_driver.h"

#include <fmt/format.h>

#include "quarvel/core/interruption.h"
#include "quarvel/core/log.h"
#include "quarvel/core/report.h"
#include "quarvel/inspection/time_diff.h"
#include "quarvel/loadtest/box_clock_comparison.h"
#include "quarvel/loadtest/box_counters.h"
#include "quarvel/loadtest/capacity_driver.h"
#include "quarvel/loadtest/capacity_verdict.h"
#include "quarvel/loadtest/load_test_run.h"

namespace quarvel {
namespace {

// The start of the load tests: the heading and the swap read before the first one.
LoadTestRunState begin_load_tests(const BoxConnection& box) {
    report("");
    report("Starting load tests...");
    LoadTestRunState state;
    state.swapped_initially_kilobytes = get_cumulative_swap_kilobytes(box);
    // A missing reading does not stop the run: the empty value stays in the state, from which the
    // context of each measurement takes it.
    if (!state.swapped_initially_kilobytes) {
        report("Cannot obtain swap information.");
    }
    return state;
}

// After the last load test: the box's clock against the host's over the last measurement.
void compare_clocks_after(ServerApi& api, const LoadTestSettings& settings,
                          const LoadTestRunState& state) {
    report("\n");
    interruptible_sleep(settings.box_clock_pause_s);
    _compare_box_clock(api, state.clock_before);
}

SizingSettings sizing_settings(const ConfigParser& ini, const LoadTestSettings& settings) {
    return {ini.integer("archiveBitratePerCameraMbps"), ini.integer("ramPerCameraMegabytes"),
            settings.thresholds.cpu_usage_threshold};
}

std::vector<std::string> sizing_of(const ConfigParser& ini, const LoadTestSettings& settings,
                                   const LoadTestRunState& state,
                                   std::optional<long long> capacity) {
    // No figures are kept until a load test has been measured, so an empty list of camera counts
    // gives no sizing.
    if (!state.figures) {
        return {};
    }
    const SizingSettings compared_with = sizing_settings(ini, settings);
    return sizing_lines(*state.figures, compute_sizing(*state.figures, compared_with),
                        compared_with, capacity);
}

}  // namespace

void _run_load_tests(ServerApi& api, const BoxConnection& box, const BoxPlatform& box_platform,
                     const ConfigParser& conf, const ConfigParser& ini, const Vms& vms,
                     const HandedSettings& settings) {
    _run_load_tests(api, box, box_platform, conf, ini, vms.port,
                    _load_test_settings(conf, ini, settings));
}

void _run_load_tests(ServerApi& api, const BoxConnection& box, const BoxPlatform& box_platform,
                     const ConfigParser& conf, const ConfigParser& ini, int vms_port,
                     const LoadTestSettings& settings) {
    const double load_test_started_at_s = host_wall_clock_s();
    LoadTestRunState state = begin_load_tests(box);
    const LoadTestEnvironment environment{api, box, box_platform, conf, ini, vms_port, settings};
    int test_number = 0;
    for (long long test_camera_count : settings.virtual_camera_counts) {
        ++test_number;
        _run_load_test(environment, {test_number, test_camera_count}, state);
    }
    compare_clocks_after(api, settings, state);
    // The cast drops the fraction: 125.9 s is shown as 125.
    report(fmt::format("Load tests finished successfully.\nFull test duration: {} s.",
                       static_cast<long long>(host_wall_clock_s() - load_test_started_at_s)));
    // A plain run's console stays as it was: its sizing goes to the log only.
    for (const std::string& line : sizing_of(ini, settings, state, std::nullopt)) {
        log::write(line);
    }
}

std::string _run_capacity_search(const LoadTestEnvironment& environment, long long low,
                                 long long high, long long resolution,
                                 const std::function<void()>& between_steps) {
    const double load_test_started_at_s = host_wall_clock_s();
    LoadTestRunState state = begin_load_tests(environment.box);
    // Must come before the clock comparison and the sizing, which read what the last load test
    // left in `state`. It throws instead of returning when there is no capacity.
    CapacitySearchOutcome outcome =
        _find_capacity(environment, low, high, resolution, between_steps, state);
    compare_clocks_after(environment.api, environment.settings, state);
    report(fmt::format("Capacity search finished after {} load test(s).\nFull test duration: {} s.",
                       outcome.search.steps().size(),
                       static_cast<long long>(host_wall_clock_s() - load_test_started_at_s)));
    // The search ends with the confirming pass at the capacity, so the figures in `state` are
    // those of that load test, not of a failed higher count.
    std::vector<std::string> sizing =
        sizing_of(environment.ini, environment.settings, state, outcome.search.capacity());
    if (!sizing.empty()) {
        report("");
        for (const std::string& line : sizing) {
            report(line);
        }
    }
    // _find_capacity has returned, so a capacity exists and capacity_line does not throw for lack
    // of one.
    return capacity_line(outcome.search, outcome.first_failing_reason);
}

}  // namespace quarvel
