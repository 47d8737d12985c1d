/*
 * Stops the server, lays one streaming section over its ini settings, starts it again and reports
 * the RAM left on the box. Each step is its own function and the caller sets their order. The
 * override has to be laid before the restart, because the restart copies the record of it from the
 * old Vms to the newly scanned one. A start counts as done when a scan finds the server up, and
 * after that the API is given a chance to answer.
 */
#include "quarvel/prepare/server_restart.h"

#include <chrono>

#include "quarvel/core/clock.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/report.h"
#include "quarvel/prepare/api_check.h"
#include "quarvel/prepare/storage_list.h"
#include "quarvel/server/vms_scanner.h"

namespace quarvel {
namespace {

constexpr auto RESTART_LIMIT = std::chrono::seconds(30);
constexpr double RESCAN_PAUSE_S = 0.5;

}  // namespace

void _stop_vms(const Vms& vms) {
    report("Stopping server...");
    vms.stop(true);
    report("Server stopped.");
}

void _override_ini_config(Vms& vms, const ConfigParser& ini) {
    vms.override_ini_config(
        {{"zv_streaming",
          {{"enableTimeCorrection", 0LL},
           {"unloopCameraPtsWithModulus", ini.integer("testFileHighPeriodUs")}}}});
}

Vms _obtain_restarted_vms(const BoxConnection& box, const LinuxDistribution& linux_distribution,
                          const ServiceControlSettings& service_settings) {
    const auto started = steady_now();
    while (true) {
        std::optional<std::vector<Vms>> found =
            VmsScanner::scan(box, linux_distribution, service_settings);
        // The first installation decides: while it is down the wait goes on, even if a later one
        // in the list is up.
        if (found && !found->empty() && found->front().is_up()) {
            return std::move(found->front());
        }
        // Checked after a scan has failed, so at least one scan runs, and a slow scan can stretch
        // the wait beyond 30 s.
        if (steady_now() - started > RESTART_LIMIT) {
            throw ServerError("Unable to restart Server: Server was not upped.");
        }
        interruptible_sleep(RESCAN_PAUSE_S);
    }
}

Vms _restart_vms(ServerApi& api, const BoxConnection& box,
                 const LinuxDistribution& linux_distribution, const Vms& vms,
                 const ConfigParser& ini, const ServiceControlSettings& service_settings) {
    report("Starting Server...");
    vms.start(true);
    Vms restarted = _obtain_restarted_vms(box, linux_distribution, service_settings);
    // The override stays laid over the restarted server; its removal must still know it.
    restarted.installed_override = vms.installed_override;
    // A silent API is not fatal here: the requests that follow fail with their own errors.
    _wait_for_api(api, ini);
    report("Server started.");
    return restarted;
}

void _report_ram_after_restart(const BoxPlatform& box_platform) {
    long long free_bytes = box_platform.obtain_ram_free_bytes();
    report("Box RAM free after restart: " + std::to_string(to_megabytes(free_bytes)) + " MB of " +
           std::to_string(to_megabytes(box_platform.ram_bytes)) + " MB");
}

}  // namespace quarvel
