#pragma once
// What a run does beyond the plain list of load tests, as chosen on the command line.

#include <optional>

#include "quarvel/loadtest/capacity_range.h"

namespace quarvel {

struct RunChoices {
    // --find-capacity: search for the capacity instead of running virtualCameraCount.
    std::optional<CapacityRange> find_capacity;
    // --capacity-step: how close the search's last pass and first failure must come.
    long long capacity_step = 1;
    // --verify-recording: a gap in a camera's recording is an issue of its load test.
    bool verify_recording = false;
};

}  // namespace quarvel
