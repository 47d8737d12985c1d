#include "quarvel/loadtest/load_test_driver.h"

#include <fmt/format.h>

#include "quarvel/core/interruption.h"
#include "quarvel/core/report.h"
#include "quarvel/inspection/time_diff.h"
#include "quarvel/loadtest/box_clock_comparison.h"
#include "quarvel/loadtest/box_counters.h"
#include "quarvel/loadtest/load_test_run.h"
#include "quarvel/results/results_json.h"
#include "quarvel/results/run_record.h"

namespace quarvel {

void _run_load_tests(ServerApi& api, const BoxConnection& box, const BoxPlatform& box_platform,
                     const ConfigParser& conf, const ConfigParser& ini, const Vms& vms,
                     const HandedSettings& settings) {
    _run_load_tests(api, box, box_platform, conf, ini, vms.port,
                    _load_test_settings(conf, ini, settings));
}

void _run_load_tests(ServerApi& api, const BoxConnection& box, const BoxPlatform& box_platform,
                     const ConfigParser& conf, const ConfigParser& ini, int vms_port,
                     const LoadTestSettings& settings) {
    report("");
    report("Starting load tests...");
    const double load_test_started_at_s = host_wall_clock_s();
    LoadTestRunState state;
    state.swapped_initially_kilobytes = get_cumulative_swap_kilobytes(box);
    if (!state.swapped_initially_kilobytes) {
        report("Cannot obtain swap information.");
    }
    const LoadTestEnvironment environment{api, box, box_platform, conf, ini, vms_port, settings};
    int test_number = 0;
    for (long long test_camera_count : settings.virtual_camera_counts) {
        ++test_number;
        run_record::begin_load_test(test_number, test_camera_count);
        try {
            _run_load_test(environment, {test_number, test_camera_count}, state);
        } catch (const Interrupted&) {
            run_record::end_load_test(LoadTestStatus::interrupted);
            throw;
        } catch (...) {
            // The run ends with this error; its end writes the results.
            run_record::end_load_test(LoadTestStatus::failed,
                                      {issue_record(std::current_exception())});
            throw;
        }
        run_record::end_load_test(LoadTestStatus::passed);
        run_record::write_outputs();
    }
    report("\n");
    interruptible_sleep(settings.box_clock_pause_s);
    _compare_box_clock(api, state.clock_before);
    report(fmt::format("Load tests finished successfully.\nFull test duration: {} s.",
                       static_cast<long long>(host_wall_clock_s() - load_test_started_at_s)));
}

}  // namespace quarvel
