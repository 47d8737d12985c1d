#pragma once
// Stopping the server for the archive deletion, laying the settings override over it, and
// starting it again.

#include "quarvel/api/server_api.h"
#include "quarvel/box/box_connection.h"
#include "quarvel/config/config_parser.h"
#include "quarvel/config/settings.h"
#include "quarvel/inspection/box_platform.h"
#include "quarvel/inspection/linux_distribution.h"
#include "quarvel/server/vms.h"

namespace quarvel {

void _stop_vms(const Vms& vms);

// The one "zv_streaming" section that makes the server keep timestamps growing across the
// repetitions of the test file.
void _override_ini_config(Vms& vms, const ConfigParser& ini);

// Starts the server, waits until it runs again (and, without consequence, until its API
// answers), and returns the installation as found after the start.
Vms _restart_vms(ServerApi& api, const BoxConnection& box,
                 const LinuxDistribution& linux_distribution, const Vms& vms,
                 const ConfigParser& ini, const ServiceControlSettings& service_settings = {});

// The first installation found once it runs; ServerError after 30 s of scans.
Vms _obtain_restarted_vms(const BoxConnection& box, const LinuxDistribution& linux_distribution,
                          const ServiceControlSettings& service_settings = {});

// "Box RAM free after restart: F MB of T MB".
void _report_ram_after_restart(const BoxPlatform& box_platform);

}  // namespace quarvel
