#pragma once
// One load test: the virtual cameras, the stream reader on them, the measurement and the
// verdict.

#include <optional>

#include "quarvel/api/server_api.h"
#include "quarvel/box/box_connection.h"
#include "quarvel/config/config_parser.h"
#include "quarvel/inspection/box_platform.h"
#include "quarvel/loadtest/box_clock_comparison.h"
#include "quarvel/loadtest/load_test_settings.h"
#include "quarvel/loadtest/measurement_loop.h"
#include "quarvel/loadtest/sizing.h"

namespace quarvel {

// What every load test of a run works with.
struct LoadTestEnvironment {
    ServerApi& api;
    const BoxConnection& box;
    const BoxPlatform& box_platform;
    const ConfigParser& conf;
    const ConfigParser& ini;
    int vms_port;
    const LoadTestSettings& settings;
};

// What the load tests of a run hand on to each other and to the final clock comparison.
struct LoadTestRunState {
    std::optional<long long> swapped_initially_kilobytes;
    std::optional<MeasurementStartClock> clock_before;  // of the latest measurement
    // What the latest load test that reached its conclusion measured, for sizing.
    std::optional<LoadTestFigures> figures;
};

// Returns when the load test passed; throws the error that ended it otherwise. The stream
// reader is terminated before the virtual camera tool, also on the way out of an error.
void _run_load_test(const LoadTestEnvironment& environment, const LoadTestLabel& label,
                    LoadTestRunState& state);

}  // namespace quarvel
