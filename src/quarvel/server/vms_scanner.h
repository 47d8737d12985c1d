#pragma once
// Finds the server installations on the box from their service scripts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/box/box_connection.h"
#include "quarvel/config/settings.h"
#include "quarvel/inspection/linux_distribution.h"
#include "quarvel/server/vms.h"

namespace quarvel {

struct ServiceScriptEntry {
    std::string service_script;  // systemd unit name or file name in /etc/init.d
    std::string customization;

    bool operator==(const ServiceScriptEntry&) const = default;
};

class VmsScanner {
public:
    // The installations in listing order: empty when the listing names none, absent when the
    // listing command fails or prints nothing. Raises BoxStateError, BoxCommandError,
    // BoxFileContentError, HostOperationError or the configuration reader's errors.
    static std::optional<std::vector<Vms>> scan(
        const BoxConnection& device, const LinuxDistribution& linux_distribution,
        const ServiceControlSettings& service_settings = {});

    // "systemctl list-unit-files" lines naming "{customization}-corvane.service".
    static std::vector<ServiceScriptEntry> _parse_systemd_listing(std::string_view output);
    // "ls *-corvane" lines in /etc/init.d; a start-order prefix such as S20 is no part of the
    // customization.
    static std::vector<ServiceScriptEntry> _parse_init_script_listing(std::string_view output);

    // The API port of the server's own configuration text (7001 when it names none).
    static int _read_port(const std::string& conf_text, const std::string& conf_path);

    // The server process whose working directory is "{dir}/bin"; absent when none is.
    static std::optional<long long> _find_server_pid(const BoxConnection& device,
                                                     const std::string& dir);
    // The real user id of the process.
    static long long _obtain_uid(const BoxConnection& device, long long pid);
    // That user's server settings directory; absent when the user's home cannot be learned.
    static std::optional<std::string> _obtain_ini_dir(const BoxConnection& device, long long uid);
};

}  // namespace quarvel
