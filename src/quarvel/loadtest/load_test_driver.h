#pragma once
// The load tests of a run: one per camera count of virtualCameraCount, in order, the first
// failure ending the run; then the box's clock against the host's.

#include <functional>
#include <string>

#include "quarvel/api/server_api.h"
#include "quarvel/box/box_connection.h"
#include "quarvel/config/config_parser.h"
#include "quarvel/config/settings.h"
#include "quarvel/inspection/box_platform.h"
#include "quarvel/loadtest/box_ram_check.h"
#include "quarvel/loadtest/box_time.h"
#include "quarvel/loadtest/load_test_run.h"
#include "quarvel/loadtest/load_test_settings.h"
#include "quarvel/server/vms.h"

namespace quarvel {

// Returns when every load test passed; throws the error that ended the first failing one.
// Each load test's box poller is asked to stop but not waited for: the caller keeps `api`
// and `box` alive until wait_for_box_poller_threads() has returned.
void _run_load_tests(ServerApi& api, const BoxConnection& box, const BoxPlatform& box_platform,
                     const ConfigParser& conf, const ConfigParser& ini, const Vms& vms,
                     const HandedSettings& settings);

// The same with the settings already gathered from the configurations.
void _run_load_tests(ServerApi& api, const BoxConnection& box, const BoxPlatform& box_platform,
                     const ConfigParser& conf, const ConfigParser& ini, int vms_port,
                     const LoadTestSettings& settings);

// The load tests as a search for the box's camera capacity between `low` and `high` (to
// within `resolution` cameras), with
// `between_steps` clearing the server between load tests. Returns the closing line
// ("CAPACITY: ..."), after the sizing of the capacity's load test; throws the error of the
// lowest count's load test when even that one fails, and any error that is not a load test's
// failure.
std::string _run_capacity_search(const LoadTestEnvironment& environment, long long low,
                                 long long high, long long resolution,
                                 const std::function<void()>& between_steps);

}  // namespace quarvel
