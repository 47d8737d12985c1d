#pragma once
// One benchmark run, from the log file to the verdict.

#include <optional>
#include <string>

#include "quarvel/config/config_parser.h"
#include "quarvel/core/host_system.h"
#include "quarvel/run/run_choices.h"

namespace quarvel {

// The run sequence. Every step that fails raises; nothing is retried here.
// NOLINTNEXTLINE(bugprone-exception-escape): not the process's main; it throws by design.
void main(const std::optional<std::string>& conf_file, const std::optional<std::string>& ini_file,
          const std::string& log_file, const RunChoices& choices = {});

// Settings that cannot work together, checked before any network activity.
void _check_config_restrictions(const ConfigParser& conf, const ConfigParser& ini,
                                HostSystem host_system);

}  // namespace quarvel
