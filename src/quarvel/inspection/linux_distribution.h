#pragma once
// Which operating system the box runs: it decides how the server's service is controlled and
// whether free RAM may be read from MemAvailable.

#include <string>
#include <vector>

namespace quarvel {

struct LinuxDistribution {
    std::string name = "custom";       // os-release ID
    std::string family_name = "none";  // os-release ID_LIKE
    std::string version = "none";      // os-release VERSION_ID
    // Major, minor and, when present, revision of the running kernel; empty when unknown.
    std::vector<long long> kernel_version;
    bool with_systemd = false;

    bool is_kernel_version_detected() const;
    // MemAvailable exists from kernel 3.14 on; an unknown kernel is given the benefit of
    // the doubt.
    bool supports_mem_available() const;
    // "5.10.104", "4.9", or "unknown".
    std::string get_kernel_version() const;
};

}  // namespace quarvel
