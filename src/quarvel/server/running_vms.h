#pragma once
// The one running server installation the run tests.

#include <string>
#include <vector>

#include "quarvel/box/box_connection.h"
#include "quarvel/config/settings.h"
#include "quarvel/inspection/linux_distribution.h"
#include "quarvel/server/vms.h"

namespace quarvel {

// Reports every installation found and returns the single one, which must be running;
// BoxStateError otherwise.
Vms _obtain_running_vms(const BoxConnection& box, const LinuxDistribution& linux_distribution,
                        const ServiceControlSettings& service_settings = {});

// The "Detected Server installation(s):" report.
std::string _format_installations(const std::vector<Vms>& installations);

}  // namespace quarvel
