#pragma once
// After the last load test: how long its measurement lasted by the box's clock and by the
// host's, which shows a box clock that runs fast or slow.

#include <optional>

#include "quarvel/api/server_api.h"
#include "quarvel/loadtest/box_time.h"

namespace quarvel {

// The clocks read when a load test's measurement began.
struct MeasurementStartClock {
    BoxTime box_time;
    double host_time_s = 0;  // just after the server answered
};

// Reads the server's clock again and reports both durations since `before`. A failure of the
// read, or a reply without a time, is only logged ("Can't obtain box time: ...").
void _compare_box_clock(ServerApi& api, const std::optional<MeasurementStartClock>& before);

}  // namespace quarvel
