/*
 * Supplies the status words for load tests and finds the best passed camera count of a run.
 */
#include "quarvel/results/run_results.h"

namespace quarvel {

const char* load_test_status_name(LoadTestStatus status) {
    switch (status) {
        case LoadTestStatus::running:
            return "running";
        case LoadTestStatus::passed:
            return "passed";
        case LoadTestStatus::failed:
            return "failed";
        case LoadTestStatus::interrupted:
            return "interrupted";
    }
    // Reached only by a value that is none of the enumerators.
    return "running";
}

std::optional<long long> largest_passed_camera_count(const RunResults& results) {
    std::optional<long long> largest;
    // Takes the maximum, not the latest: passes at 30 and then 10, with a failure at 40, give 30.
    for (const LoadTestRecord& load_test : results.load_tests) {
        if (load_test.status == LoadTestStatus::passed &&
            (!largest || load_test.camera_count > *largest)) {
            largest = load_test.camera_count;
        }
    }
    return largest;
}

}  // namespace quarvel
