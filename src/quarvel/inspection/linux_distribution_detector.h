#pragma once
// Learns the box's distribution, kernel version and init system right after connecting.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/box/box_connection.h"
#include "quarvel/inspection/linux_distribution.h"

namespace quarvel {

class LinuxDistributionDetector {
public:
    using LinuxDistribution = quarvel::LinuxDistribution;

    // Runs "uname -r", reads /etc/os-release with root rights and "readlink /sbin/init".
    // A command that fails gives the fallback values; a transport failure raises
    // BoxCommandError.
    static LinuxDistribution detect(const BoxConnection& connection);

    // The kernel version at the start of a "uname -r" output; empty without one.
    static std::vector<long long> _parse_uname_output(std::string_view output);

    // The KEY=value lines of an os-release file; double quotes around a value dropped.
    static std::map<std::string, std::string> _parse_os_release(std::string_view content);

    // Whether a "readlink /sbin/init" output names systemd.
    static bool _is_systemd_init(std::string_view link_target);
};

}  // namespace quarvel
