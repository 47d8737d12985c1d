#pragma once
// The load tests of a run: one per camera count of virtualCameraCount, in order, the first
// failure ending the run; then the box's clock against the host's.

#include "quarvel/api/server_api.h"
#include "quarvel/box/box_connection.h"
#include "quarvel/config/config_parser.h"
#include "quarvel/config/settings.h"
#include "quarvel/inspection/box_platform.h"
#include "quarvel/loadtest/box_ram_check.h"
#include "quarvel/loadtest/box_time.h"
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

}  // namespace quarvel
