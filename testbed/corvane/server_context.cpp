/*
 * Builds the state the routes share and moves its timed part on. Construction follows the order of
 * the members: `settings` comes first because the stores take their file paths from it, then
 * `server_id`, which cameras and storages need, and `archive` last, on top of cameras, storages
 * and events. The constructor's body then ties the fault switches to the event log and records the
 * start.
 */
#include "server_context.h"

#include "ids.h"
#include "json_file.h"
#include "log.h"

#include <unistd.h>

namespace standin {
namespace {

std::string host_name() {
    char name[256] = {};
    // The zeroed buffer and the size less one keep the name terminated even when it is cut short.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return "corvane";
    }
    return name;
}

// Switches that only matter at start take effect here.
ServerSettings with_start_faults(ServerSettings settings) {
    // A reader of its own, because the `faults` member is built only after `settings`. A negative
    // override is ignored; 0 is taken.
    FaultSettings faults(settings.faults_file());
    if (const auto seconds = faults.current().storage_check_seconds; seconds && *seconds >= 0) {
        settings.storage_check_seconds = *seconds;
    }
    return settings;
}

}  // namespace

std::string load_or_make_server_id(const std::filesystem::path& data_dir) {
    const auto file = data_dir / "server.json";
    const auto json = read_json_file(file);
    // Without a string "serverId" a new id is made and written, so that the next start finds the
    // same one.
    if (json && json->is_object() && json->contains("serverId") &&
        json->at("serverId").is_string()) {
        return json->at("serverId").get<std::string>();
    }
    const std::string id = random_braced_id();
    write_json_file(file, {{"serverId", id}});
    return id;
}

// The initializers after the first read the member `settings`; the parameter `settings_` has been
// moved from by then.
ServerContext::ServerContext(ServerSettings settings_,
                             std::chrono::steady_clock::time_point started)
    : settings(with_start_faults(std::move(settings_))),
      server_id(load_or_make_server_id(settings.data_dir())),
      runtime_id(random_braced_id()),
      server_name(host_name()),
      faults(settings.faults_file()),
      sessions(settings.data_dir() / "sessions.json"),
      cameras(settings.data_dir() / "cameras.json", server_id),
      storages(settings, settings.data_dir() / "storages.json", server_id, started),
      archive(cameras, storages, events) {
    // The callback keeps `this`, so the context must stay at the address where it was built.
    faults.on_change([this](const FaultSwitches& switches) {
        if (switches.storage_failure_events > 0 && !storages.storages().empty()) {
            events.add({now_ms() * 1000, "storageFailureEvent",
                        storages.storages().front().storage_id, switches.storage_failure_events,
                        "storageIoError", "Injected storage failure"});
        }
    });
    events.add({now_ms() * 1000, "serverStartedEvent", server_id, 1, "", "Server started"});
}

void ServerContext::advance() {
    const FaultSwitches& switches = faults.current();
    const auto now = std::chrono::steady_clock::now();
    storages.advance(now, switches.storages_never_initialized);
}

}  // namespace standin
