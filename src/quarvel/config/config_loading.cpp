/*
 * Locates the two configuration files, parses them against their option definitions and copies the
 * ini values into the settings structures of the subsystems. load_configs runs the whole sequence:
 * conf first, then ini, then the settings, then the report. A failure while loading therefore
 * throws before anything of the report is printed. Nothing is kept between calls; the result
 * carries both parsers and the settings.
 */
#include "quarvel/config/config_loading.h"

#include <filesystem>

#include "quarvel/config/option_catalogue.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/program_directory.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/report.h"

namespace quarvel {
namespace fs = std::filesystem;

namespace {

// The error_code form does not throw for a path that cannot be examined; such a path counts as
// missing.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// What the configuration report shows for a value; passwords never appear.
std::string reported_value(const std::string& key, const OptionValue& value) {
    if (is_secret_option(key)) {
        // An empty password is shown as '' so that the reader sees it is not set. A value that is
        // not text is masked as well.
        const auto* text = std::get_if<std::string>(&value);
        return text && text->empty() ? "''" : "'" + std::string(MASKED_SECRET) + "'";
    }
    return format_option_value(value);
}

}  // namespace

// Compares exact option names, so a new or renamed password option must be entered here or the
// report prints it in clear.
bool is_secret_option(const std::string& key) {
    return key == "boxPassword" || key == "vmsPassword";
}

std::string path_from_config(const std::string& path) {
    fs::path given(path);
    if (given.is_absolute()) {
        return path;
    }
    return resolve_program_path(given).string();
}

ConfigParser _load_config_file(const std::optional<std::string>& config_path,
                               const std::string& default_path,
                               const ConfigDefinition& config_definition, bool config_required) {
    // An empty name falls back to the default file name and, unlike a real name, does not make the
    // file's presence compulsory.
    bool name_given = config_path && !config_path->empty();
    std::string name = name_given ? *config_path : default_path;
    std::string chosen = name;
    bool optional = !config_required;
    if (fs::path(name).is_absolute()) {
        // An absolute path must exist even when the file is optional, as there is no second place
        // to look.
        if (!path_exists(name)) {
            throw QuarvelError("Unable to find the config file " + quoted(name) + ".");
        }
    } else if (path_exists(name)) {
        chosen = name;
    } else if (path_exists(program_directory() / name)) {
        chosen = (program_directory() / name).string();
    } else if (config_required || name_given) {
        throw QuarvelError("Unable to find the config file " + quoted(name) +
                           " either in the current directory or in the Quarvel executable "
                           "directory.");
    }
    // With no name given and no optional file found, chosen is still the bare default name; the
    // parser then accepts the missing file and uses the defaults.
    return ConfigParser(chosen, config_definition, optional);
}

HandedSettings _hand_settings(const ConfigParser& ini) {
    // Keys must be "int" options of the ini definition: an unknown key throws KeyError and another
    // type fails the assertion in integer().
    auto as_int = [&](const char* key) { return static_cast<int>(ini.integer(key)); };
    HandedSettings settings;
    // The values are matched to the fields by position. Most neighbours share a type, so two
    // swapped timeouts would still compile.
    settings.box_access = {path_from_config(ini.str("plinkBin")), as_int("boxCommandTimeoutS"),
                           as_int("boxGetFileContentTimeoutS"), as_int("plinkConnectionTimeoutS")};
    settings.service_control = {as_int("boxServiceStartCommandTimeoutS"),
                                as_int("boxServiceStopCommandTimeoutS")};
    settings.box_platform = {as_int("boxGetProcMeminfoTimeoutS")};
    // The program and the test files go through path_from_config, while the output file names are
    // passed on as written, so their empty defaults stay empty.
    settings.virtual_camera_tool = {path_from_config(ini.str("fennickBin")),
                                    path_from_config(ini.str("testFileHighResolution")),
                                    path_from_config(ini.str("testFileLowResolution")),
                                    ini.str("fennickOutputFile"),
                                    ini.str("fennickFrameLogFile"),
                                    ini.str("fennickExtraArgs"),
                                    ini.flag("unloopViaFennick"),
                                    ini.integer("testFileHighPeriodUs"),
                                    ini.integer("testFileLowPeriodUs"),
                                    ini.flag("enableSecondaryStream")};
    settings.stream_reader_tool = {path_from_config(ini.str("dorvikBin")),
                                   ini.str("dorvikStderrFile")};
    return settings;
}

void _report_configs(const ConfigParser& conf, const ConfigParser& ini) {
    // Absent when there was no ini file, which drops this whole section; a file that sets nothing
    // still gets its heading and a note.
    if (const auto& overrides = ini.OPTIONS_FROM_FILE()) {
        report("\nOverriding default options via " + quoted(ini.filepath()) + ":");
        if (overrides->empty()) {
            report("    No overriding values found in .ini file.");
        }
        for (const auto& [key, text] : *overrides) {
            report("    " + key + "=" + text);
        }
    }
    report("\nConfiguration defined in " + quoted(conf.filepath()) + ":");
    // Lists every conf option with its typed value, defaults included, whereas the ini section
    // above shows only the texts set in the file.
    for (const auto& [key, value] : conf.options()) {
        report("    " + key + "=" + reported_value(key, value));
    }
}

LoadedConfigs load_configs(const std::optional<std::string>& conf_file,
                           const std::optional<std::string>& ini_file) {
    ConfigParser conf = _load_config_file(conf_file, "quarvel.conf", conf_definition(), true);
    ConfigParser ini = _load_config_file(ini_file, "quarvel.ini", ini_definition(), false);
    // The settings and the report must be finished before the return, which moves both parsers
    // away.
    HandedSettings settings = _hand_settings(ini);
    _report_configs(conf, ini);
    return {std::move(conf), std::move(ini), std::move(settings)};
}

}  // namespace quarvel
