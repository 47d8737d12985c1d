/*
 * Makes the first contact with the server in a fixed order: ping until ready, read and check the
 * version, then log in. A failing step throws, so the later ones are not reached.
 */
#include "quarvel/prepare/api_check.h"

#include <chrono>

#include "quarvel/core/clock.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/log.h"
#include "quarvel/core/report.h"
#include "quarvel/results/run_record.h"

namespace quarvel {
namespace {

// No reply or a code other than 200 means not ready yet, and the caller may ping again. A 200
// reply that is not a JSON object throws and so ends the wait at once. Ready means that "error" is
// the string "0"; a number 0 does not count.
bool ping_says_ready(const ServerApi& api) {
    std::optional<ServerApi::Response> reply = api.ping();
    if (!reply || reply->code != 200) {
        return false;
    }
    if (!reply->payload.is_object()) {
        throw ServerApiError("Invalid reply to the ping request: a JSON object expected.");
    }
    auto error = reply->payload.find("error");
    return error != reply->payload.end() && error->is_string() && *error == "0";
}

}  // namespace

bool _wait_for_api(ServerApi& api, const ConfigParser& ini) {
    // A monotonic clock, so that a clock step on the host neither cuts nor stretches the wait.
    const auto started = steady_now();
    const auto limit = std::chrono::seconds(ini.integer("apiReadinessTimeoutSeconds"));
    while (true) {
        if (ping_says_ready(api)) {
            return true;
        }
        // Tested after the ping, so at least one ping goes out even with a timeout of 0.
        if (steady_now() - started > limit) {
            return false;
        }
        interruptible_sleep(1);
    }
}

void _test_api(ServerApi& api, const ConfigParser& ini, const ConfigParser& conf) {
    log::write("Starting REST API basic test...");
    if (!_wait_for_api(api, ini)) {
        throw ServerApiError("API of Server is not working: ping request was not successful.");
    }
    report("\nREST API basic test is OK.");
    log::write("Obtaining server version...");
    ServerVersion version = api.server_version();
    // Stored before the version check, so that the results also name a server that is then
    // refused.
    run_record::results().server["version"] = version.to_string();
    if (version.major < 5) {
        throw QuarvelError("Server version " + version.to_string() +
                           " is not supported by this version of Quarvel. Use Quarvel supplied "
                           "with the Server you want to test.");
    }
    report("Server version is " + version.to_string() + ".");
    log::write("Starting REST API authentication test...");
    api.start_session(conf.str("vmsUser"), conf.str("vmsPassword"));
    report("REST API authentication test is OK.");
}

}  // namespace quarvel
