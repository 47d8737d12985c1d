/*
 * Carries out one run: main opens the log, loads the settings, connects to the box, finds the
 * server and then hands over to _run_guarded_section. That section prepares the server and runs
 * either the listed load tests or the capacity search. Facts go into the shared run record as soon
 * as they are known, so a run that fails early still leaves them in its results. Failures leave as
 * exceptions, and scope guards do the cleaning up on the way out.
 */
#include "quarvel/run/run_sequence.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "quarvel/api/server_api.h"
#include "quarvel/box/connect_to_box.h"
#include "quarvel/config/config_loading.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/file_reading.h"
#include "quarvel/core/host_system.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/log.h"
#include "quarvel/core/log_file_ref.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/report.h"
#include "quarvel/core/scope_exit.h"
#include "quarvel/inspection/box_properties_report.h"
#include "quarvel/inspection/linux_distribution_detector.h"
#include "quarvel/inspection/time_diff.h"
#include "quarvel/loadtest/box_poller.h"
#include "quarvel/loadtest/capacity_driver.h"
#include "quarvel/loadtest/load_test_driver.h"
#include "quarvel/prepare/api_check.h"
#include "quarvel/prepare/archive_clearing.h"
#include "quarvel/prepare/camera_cleanup.h"
#include "quarvel/prepare/server_restart.h"
#include "quarvel/prepare/storage_list.h"
#include "quarvel/results/run_record.h"
#include "quarvel/run/release_version.h"
#include "quarvel/run/run_facts.h"
#include "quarvel/server/running_vms.h"

namespace quarvel {
namespace {

constexpr const char* BUILD_INFO_PATH = "./build_info.txt";

// Logs ./build_info.txt of the current directory when it exists.
void log_build_info() {
    if (auto content = read_whole_file(BUILD_INFO_PATH, "build_info.txt")) {
        log::write("build_info.txt\n" + *content);
    }
}

}  // namespace

void _check_config_restrictions(const ConfigParser& conf, const ConfigParser& ini,
                                HostSystem host_system) {
    // Only both ratios at exactly 0 are refused; 0 for one and 0.5 for the other passes.
    if (ini.number("liveStreamsPerCameraRatio") == 0 &&
        ini.number("archiveStreamsPerCameraRatio") == 0) {
        throw ConfigOptionsRestrictionError(
            "Config settings liveStreamsPerCameraRatio and archiveStreamsPerCameraRatio should "
            "not be zero simultaneously.");
    }
    if (host_system == HostSystem::Windows && conf.str("boxLogin").empty()) {
        throw InvalidBoxLoginConfigOptionValue(
            "Config option boxLogin should be set and not empty on Windows.");
    }
}

namespace {

// The highest count of a search, when given, must fit the box's free RAM: known before the
// run changes anything on the box, rather than after hours of load tests.
void _check_capacity_range_against_ram(const RunChoices& choices, const BoxPlatform& box_platform,
                                       const ConfigParser& ini) {
    // Without an explicit HIGH there is nothing to compare, since the search then derives its
    // upper end from the free RAM itself.
    if (!choices.find_capacity || !choices.find_capacity->high) {
        return;
    }
    const long long high = *choices.find_capacity->high;
    const long long allowed = _capacity_search_default_high(box_platform.obtain_ram_free_bytes(),
                                                            ini.integer("ramPerCameraMegabytes"));
    // The limit itself is still accepted: if the RAM allows 40 cameras, HIGH 40 passes and 41 is
    // refused.
    if (high > allowed) {
        throw InsufficientResourcesError(fmt::format(
            "--find-capacity: the highest camera count, {}, is above what the box's free RAM "
            "allows: {} camera(s) of ramPerCameraMegabytes {} MB.",
            high, allowed, ini.integer("ramPerCameraMegabytes")));
    }
}

// Everything between finding the server and the verdict. However it is left, a
// settings override in use is removed from the installation current at that moment.
void _run_guarded_section(const LoadedConfigs& configs, const BoxConnection& box,
                          const LinuxDistribution& linux_distribution,
                          const BoxPlatform& box_platform, Vms& vms, const RunChoices& choices) {
    const ConfigParser& conf = configs.conf;
    const ConfigParser& ini = configs.ini;
    const bool override_in_use = !ini.flag("unloopViaFennick");
    // Holds vms by reference. The restarts below assign a new record to that same variable, so the
    // removal works on the latest one.
    ScopeExit remove_override([&] {
        if (override_in_use) {
            // Still talks to the box after SIGINT/SIGTERM, bounded by the command timeouts.
            interruption::Shield shield;
            vms.dismount_ini_dirs();
        }
    });
    // Locals are destroyed in reverse order: on leaving, the pollers are waited for first, then
    // this client goes, and the override is removed last. Moving the declarations would let a
    // poller use a destroyed client.
    ServerApi api(box.ip.value_or(""), vms.port);
    // A poller may still finish its last cycle with the API client and the box connection.
    ScopeExit wait_for_pollers([] { wait_for_box_poller_threads(); });

    _test_api(api, ini, conf);
    // Fetched while the server is still up to answer. The same list serves the clearing below and
    // the one between search steps.
    std::vector<Storage> storages = _get_storages(api, ini);
    // From here the order matters: the override is laid and the archives are cleared while the
    // server is down, so that it starts again with the new settings and without old recordings.
    _stop_vms(vms);
    if (override_in_use) {
        _override_ini_config(vms, ini);
    }
    _clear_storages(box, storages, conf);
    // The record is replaced because a restarted server runs as a new process, and the old pid
    // would no longer match it.
    vms = _restart_vms(api, box, linux_distribution, vms, ini, configs.settings.service_control);
    _report_ram_after_restart(box_platform);
    _remove_cameras(api);
    LoadTestSettings settings = _load_test_settings(conf, ini, configs.settings);
    settings.verify_recording = choices.verify_recording;
    // Either choice alone turns the extended measurements on.
    settings.extended_measurements = choices.find_capacity || choices.verify_recording;
    if (!choices.find_capacity) {
        const std::vector<long long>& camera_counts = ini.int_list("virtualCameraCount");
        // The storages are checked once, for the largest count: with 10, 50 and 20 the check uses
        // 50. The list must hold at least one count, because the result of max_element is
        // dereferenced.
        _check_storages(api, ini, *std::max_element(camera_counts.begin(), camera_counts.end()));
        _run_load_tests(api, box, box_platform, conf, ini, vms.port, settings);
        report("\nSUCCESS: All tests finished.");
        return;
    }
    const long long low = choices.find_capacity->low.value_or(1);
    // The free RAM is read again here, after the restart, when HIGH was not given. The upper end
    // never falls below the lower: with LOW 50 and RAM for 30 cameras it becomes 50, a range of
    // one count.
    const long long high = std::max(
        low, choices.find_capacity->high.value_or(_capacity_search_default_high(
                 box_platform.obtain_ram_free_bytes(), ini.integer("ramPerCameraMegabytes"))));
    _check_storages(api, ini, high);
    // Every step starts as the first did: no archives, no cameras.
    auto between_steps = [&] {
        report("\nClearing the server for the next step...");
        // The same order as in the first preparation. The override is not laid again, as it stays
        // in place until the section is left.
        _stop_vms(vms);
        _clear_storages(box, storages, conf);
        vms =
            _restart_vms(api, box, linux_distribution, vms, ini, configs.settings.service_control);
        _remove_cameras(api);
    };
    const LoadTestEnvironment environment{api, box, box_platform, conf, ini, vms.port, settings};
    // The search gets the cleaning step as a callback and returns the text that is reported as its
    // outcome.
    report("\n" +
           _run_capacity_search(environment, low, high, choices.capacity_step, between_steps));
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): not the process's main; it throws by design.
void main(const std::optional<std::string>& conf_file, const std::optional<std::string>& ini_file,
          const std::string& log_file, const RunChoices& choices) {
    // Must come before the first report below, which reads the name back through log_file_ref().
    set_log_file_ref(log_file);
    log::open(log_file);
    report("Quarvel (version: " + vms_version() + ") started; logging to " + *log_file_ref() + ".");
    log_build_info();
    LoadedConfigs configs = load_configs(conf_file, ini_file);
    const ConfigParser& conf = configs.conf;
    const ConfigParser& ini = configs.ini;
    // A reference to the shared record that process_entry started and writes out at the end, so
    // each assignment through it reaches the results at once.
    RunResults& results = run_record::results();
    results.settings = _settings_facts(conf, ini);
    results.thresholds = _thresholds_record(ini);
    // Comes after the settings are recorded, so a refused combination can still be seen in the
    // results.
    _check_config_restrictions(conf, ini, current_host_system());

    _try_ping_box(conf);
    std::unique_ptr<BoxConnection> box = _connect_to_box(conf, ini, configs.settings.box_access);
    // Falls back to the configured host name or address when the connection has no IP.
    results.box["address"] = box->ip.value_or(conf.str("boxHostnameOrIp"));
    LinuxDistribution linux_distribution = LinuxDistributionDetector::detect(*box);
    results.box["distribution"] = _distribution_facts(linux_distribution);
    BoxPlatform box_platform =
        _obtain_box_platform(*box, linux_distribution, configs.settings.box_platform);
    _add_platform_facts(results.box, box_platform);
    _check_time_diff(*box, ini);
    // Needs the platform facts just obtained, and stands before the first step that changes the
    // box.
    _check_capacity_range_against_ram(choices, box_platform, ini);
    Vms vms = _obtain_running_vms(*box, linux_distribution, configs.settings.service_control);
    results.server["port"] = vms.port;
    // Clears overrides that an earlier, crashed run may have left mounted, before a new one is
    // laid. With unloopViaFennick set, neither this nor the removal at the end takes place.
    if (!ini.flag("unloopViaFennick")) {
        vms.dismount_ini_dirs();
    }
    _run_guarded_section(configs, *box, linux_distribution, box_platform, vms, choices);
}

}  // namespace quarvel
