#pragma once
// Finding and loading the two configuration files at the start of a run.

#include <optional>
#include <string>

#include "quarvel/config/config_parser.h"
#include "quarvel/config/settings.h"

namespace quarvel {

struct LoadedConfigs {
    ConfigParser conf;
    ConfigParser ini;
    HandedSettings settings;
};

// Loads "quarvel.conf" (required) and "quarvel.ini" (optional), hands their settings to
// the subsystems and prints the configuration report. Empty names count as not given.
LoadedConfigs load_configs(const std::optional<std::string>& conf_file,
                           const std::optional<std::string>& ini_file);

ConfigParser _load_config_file(const std::optional<std::string>& config_path,
                               const std::string& default_path,
                               const ConfigDefinition& config_definition, bool config_required);

// An absolute path stays; a relative one is found as resolve_program_path finds it.
std::string path_from_config(const std::string& path);

HandedSettings _hand_settings(const ConfigParser& ini);

// A password: shown as eight asterisks wherever settings are shown, unless empty.
bool is_secret_option(const std::string& key);

void _report_configs(const ConfigParser& conf, const ConfigParser& ini);

}  // namespace quarvel
