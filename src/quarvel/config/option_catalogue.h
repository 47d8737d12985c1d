#pragma once
// The options of the two configuration files, with their types, ranges and defaults.

#include "quarvel/config/option_value.h"

namespace quarvel {

// "quarvel.conf": how to reach the box and the server.
const ConfigDefinition& conf_definition();

// "quarvel.ini": load sizes, durations, thresholds, timeouts and tool paths.
const ConfigDefinition& ini_definition();

}  // namespace quarvel
