#pragma once
// What the run learns about its settings, the box and the server, in the form its results
// keep it.

#include <nlohmann/json.hpp>

#include "quarvel/box/box_connection.h"
#include "quarvel/config/config_parser.h"
#include "quarvel/inspection/box_platform.h"
#include "quarvel/inspection/linux_distribution.h"
#include "quarvel/results/run_results.h"

namespace quarvel {

// The effective settings of both files, "conf" and "ini", in definition order; passwords
// masked as the configuration report masks them.
nlohmann::ordered_json _settings_facts(const ConfigParser& conf, const ConfigParser& ini);

nlohmann::ordered_json _distribution_facts(const LinuxDistribution& linux_distribution);

// The platform facts merged into `box`, which may hold the address and distribution already.
void _add_platform_facts(nlohmann::ordered_json& box, const BoxPlatform& box_platform);

ThresholdsRecord _thresholds_record(const ConfigParser& ini);

}  // namespace quarvel
