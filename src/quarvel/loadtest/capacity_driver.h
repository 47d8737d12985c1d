#pragma once
// A run's load tests as a search for the box's camera capacity: one load test per step of
// CapacitySearch, a failed load test being a result of the search rather than the end of the
// run.

#include <functional>
#include <optional>

#include "quarvel/loadtest/capacity_search.h"
#include "quarvel/loadtest/load_test_run.h"

namespace quarvel {

struct CapacitySearchOutcome {
    CapacitySearch search;
    std::string first_failing_reason;  // why the load test at first_failing() failed
};

// Runs the search from `low` to `high`, to within `resolution` cameras. `between_steps` runs before
// every load test but the first (it clears the server's archives and cameras). Returns when a
// capacity was found; when even `low` fails, throws the error of that load test. Any error that is
// not a load test's failure (an issue, or a RAM shortage for the count) ends the search at once.
CapacitySearchOutcome _find_capacity(const LoadTestEnvironment& environment, long long low,
                                     long long high, long long resolution,
                                     const std::function<void()>& between_steps,
                                     LoadTestRunState& state);

// The highest count of a search whose range gives none: what the box's free RAM allows
// for ramPerCameraMegabytes each, at most the highest camera count a load test accepts.
long long _capacity_search_default_high(long long ram_free_bytes,
                                        long long ram_per_camera_megabytes);

}  // namespace quarvel
