#pragma once
// One server installation on the box, with its service control and settings override.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarvel/box/box_connection.h"
#include "quarvel/config/settings.h"
#include "quarvel/inspection/linux_distribution.h"

namespace quarvel {

// Extra server settings: section name to its keys and values, in the order given. Each
// section becomes one "{section}.ini" file of "key=value" lines.
using IniFeatureValue = std::variant<std::string, long long>;
using IniFeatures =
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, IniFeatureValue>>>>;

class Vms {
public:
    // The executable names the server process may run under, as pidof takes them.
    static constexpr const char* CORVANE_NAMES_STRING = "corvane corvane-bin";
    // Name suffix of the temporary settings directories made on the box.
    static constexpr const char* _tmp_dir_suffix = "-zv_ini";

    Vms(const BoxConnection& device, LinuxDistribution linux_distribution,
        std::optional<long long> pid, std::string customization, std::string service_script,
        std::string dir, std::string host, int port, std::optional<long long> uid,
        std::optional<std::string> ini_dir, ServiceControlSettings service_settings = {});

    // Whether the recorded process is still among the server processes of the box.
    bool is_up() const;

    // Runs the service script with "start" or "stop". With `exc` the failure is raised as
    // ServerError; without it the result tells whether the command succeeded.
    bool execute_service_command(const std::string& command, bool exc = false) const;
    bool start(bool exc = false) const { return execute_service_command("start", exc); }
    bool stop(bool exc = false) const { return execute_service_command("stop", exc); }

    // Bind-mounts a directory of the given ".ini" files over the server user's settings
    // directory, and remembers what it made in `installed_override`. Raises on failure; what
    // was done before the failure stays until the next dismount_ini_dirs. A settings
    // directory that is a symbolic link is refused.
    void override_ini_config(const IniFeatures& features);

    // Removes every settings override of ours from the box: unmounts the settings directory
    // until the mount table no longer shows it (crashed runs can leave stacked mounts), and
    // says on the console when that fails. Logs its failures, never raises.
    void dismount_ini_dirs() const;

    std::reference_wrapper<const BoxConnection> device;
    LinuxDistribution linux_distribution;
    std::optional<long long> pid;
    std::string customization;
    std::string service_script;
    std::string dir;
    std::string host;
    int port;
    std::optional<long long> uid;
    std::optional<std::string> ini_dir;
    ServiceControlSettings service_settings;

    // What override_ini_config laid on the box, kept so that the removal takes away exactly
    // that, also from the record found after the server's restart.
    struct InstalledOverride {
        std::string ini_dir;
        std::optional<std::string> tmp_dir;
    };
    std::optional<InstalledOverride> installed_override;

private:
    std::string _service_command_line(const std::string& command) const;
    int _service_command_timeout_s(const std::string& command) const;
    void _dismount_ini_dirs() const;
    // Unmounts `dir` until the mount table no longer shows it; false when it stays mounted.
    bool _unmount_all(const std::string& dir) const;
};

// "{key}={value}" lines of one section, each ended by a line feed.
std::string _ini_file_content(
    const std::vector<std::pair<std::string, IniFeatureValue>>& section_values);

}  // namespace quarvel
