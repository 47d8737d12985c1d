/*
 * Reads the server's clock once more after a load test and subtracts the readings taken at
 * measurement start, giving the streaming duration by both clocks. The inner function does the
 * work and throws as soon as a reading is missing; the outer one turns such failures into a log
 * line, so a failed comparison does not end the run. The durations go into the last load test's
 * record and into the report.
 */
#include "quarvel/loadtest/box_clock_comparison.h"

#include <fmt/format.h>

#include <stdexcept>

#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/numbers.h"
#include "quarvel/core/report.h"
#include "quarvel/inspection/time_diff.h"
#include "quarvel/results/run_record.h"

namespace quarvel {
namespace {

// Why the durations cannot be told; its text goes to the log.
class BoxTimeUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void compare(ServerApi& api, const std::optional<MeasurementStartClock>& before) {
    // Taken before the request, while the starting host time was taken just after its reply, so
    // the host duration includes neither request.
    double host_time_after_test_s = host_wall_clock_s();
    BoxTime after = _get_box_time_ms(api);
    if (!before) {
        throw BoxTimeUnavailable("no server time was read when the measurement began");
    }
    // Logged ahead of the checks below, so the request durations are on record even when a reply
    // carried no time.
    log::write("/api/getTime request duration before the test: " +
               format_number(before->box_time.request_duration_s) +
               " s.\n/api/getTime request duration after the test: " +
               format_number(after.request_duration_s) + " s.\n");
    if (!before->box_time.vms_time_ms) {
        throw BoxTimeUnavailable("the Server's reply carried no time when the measurement began");
    }
    if (!after.vms_time_ms) {
        throw BoxTimeUnavailable("the Server's reply carried no time after the tests");
    }
    // Subtracted as whole milliseconds before the conversion: readings of 5000 and 65250 give
    // 60.25 s.
    double box_s =
        static_cast<double>(saturating_sub(*after.vms_time_ms, *before->box_time.vms_time_ms)) /
        1000.0;
    double host_s = host_time_after_test_s - before->host_time_s;
    auto& load_tests = run_record::results().load_tests;
    // Calling back() on an empty list is undefined; without a record the durations are still
    // reported.
    if (!load_tests.empty()) {
        load_tests.back().clock_comparison = ClockComparisonRecord{box_s, host_s};
    }
    report(fmt::format(
        "Streaming duration by box clock: {:.3f} s.\nStreaming duration by host clock: {:.3f} "
        "s.\n",
        box_s, host_s));
}

std::string failure_text(const std::exception& failure) {
    if (const auto* error = dynamic_cast<const QuarvelError*>(&failure)) {
        return error->message();
    }
    return failure.what();
}

}  // namespace

void _compare_box_clock(ServerApi& api, const std::optional<MeasurementStartClock>& before) {
    try {
        compare(api, before);
    } catch (const std::exception& failure) {
        // Interrupted does not derive from std::exception, so it passes this handler and still
        // ends the run.
        log::write("Can't obtain box time: " + failure_text(failure));
    }
}

}  // namespace quarvel
