/*
 * Finds the server installation to test and refuses the box unless there is exactly one and it is
 * running. What was found is reported before it is judged.
 */
#include "quarvel/server/running_vms.h"

#include "quarvel/core/errors.h"
#include "quarvel/core/report.h"
#include "quarvel/server/vms_scanner.h"

namespace quarvel {
namespace {

// The pid and uid may be unknown; the report then shows N/A in their place.
std::string or_not_available(const std::optional<long long>& value) {
    return value ? std::to_string(*value) : "N/A";
}

}  // namespace

std::string _format_installations(const std::vector<Vms>& installations) {
    std::string text = "\nDetected Server installation(s):\n";
    for (size_t i = 0; i < installations.size(); ++i) {
        const Vms& vms = installations[i];
        // The line feed goes before each entry but the first, so the text ends without one. An
        // entry reads like "    name in /opt/name (port 7001, pid 812, uid N/A)".
        text += (i ? "\n" : "") + std::string("    ") + vms.customization + " in " + vms.dir +
                " (port " + std::to_string(vms.port) + ", pid " + or_not_available(vms.pid) +
                ", uid " + or_not_available(vms.uid) + ")";
    }
    return text;
}

Vms _obtain_running_vms(const BoxConnection& box, const LinuxDistribution& linux_distribution,
                        const ServiceControlSettings& service_settings) {
    auto installations = VmsScanner::scan(box, linux_distribution, service_settings);
    // A scan without a result and one with an empty list are treated alike.
    if (!installations || installations->empty()) {
        throw BoxStateError("No Server installations found at the box.");
    }
    // Reported before the count is checked, so that a user whose box has several installations
    // sees which ones they are.
    report(_format_installations(*installations));
    if (installations->size() > 1) {
        throw BoxStateError("More than one Server installation found at the box.");
    }
    const Vms& vms = installations->front();
    // Asks the box again, through pidof, instead of relying on the pid being present.
    if (!vms.is_up()) {
        throw BoxStateError("Server is not currently running at the box.");
    }
    return vms;
}

}  // namespace quarvel
