/*
 * Asks the server for its events since a given time and adds up the storage failures among them.
 * An event whose parameters cannot be read ends the count with an exception instead of being
 * skipped, so a returned total does not silently leave it out.
 */
#include "quarvel/loadtest/storage_failure_count.h"

#include "quarvel/api/json_reply.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/numbers.h"
#include "quarvel/core/platform_errors.h"

namespace quarvel {
namespace {

bool is_storage_failure(const nlohmann::json& event) {
    const auto& params = json_member(event, "eventParams");
    if (!params.is_object()) {
        throw ValueError(std::string("Expected a JSON object in the member 'eventParams', got ") +
                         params.type_name());
    }
    // An event without an eventType is no error; it just does not count.
    auto event_type = params.find("eventType");
    return event_type != params.end() && *event_type == "storageFailureEvent";
}

}  // namespace

long long _count_storage_failures(ServerApi& api, long long start_timestamp_ms) {
    log::write("Requesting potential failure events from the Server...");
    auto events = api.get_events(start_timestamp_ms);
    if (!events) {
        throw ServerApiError("The Server reported an error when asked for its events since " +
                             std::to_string(start_timestamp_ms) + " ms.");
    }
    long long count = 0;
    for (const auto& event : *events) {
        if (is_storage_failure(event)) {
            // One event can stand for several failures: aggregation counts of 3 and 1 add 4, not
            // 2.
            count = saturating_add(count, json_integer(json_member(event, "aggregationCount")));
        }
    }
    log::write("Storage failures: " + std::to_string(count));
    return count;
}

}  // namespace quarvel
