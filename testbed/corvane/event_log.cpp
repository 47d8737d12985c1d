/*
 * Keeps recent events in a bounded queue, in the order they were added, and turns them into JSON.
 */
#include "event_log.h"

namespace standin {

void EventLog::add(Event event) {
    // Makes room first, so the oldest event is lost and the size stays within MAX_EVENTS.
    if (_events.size() >= MAX_EVENTS) {
        _events.pop_front();
    }
    _events.push_back(std::move(event));
}

std::vector<Event> EventLog::since(std::int64_t from_ms) const {
    std::vector<Event> result;
    for (const auto& event : _events) {
        // Compares whole milliseconds: an event at 5999 us counts as 5 ms.
        if (event.timestamp_us / 1000 >= from_ms) {
            result.push_back(event);
        }
    }
    return result;
}

nlohmann::ordered_json event_to_json(const Event& event) {
    nlohmann::ordered_json params;
    params["eventType"] = event.type;
    params["eventTimestampUsec"] = std::to_string(event.timestamp_us);
    params["eventResourceId"] = event.resource_id;
    params["reasonCode"] = event.reason.empty() ? "none" : event.reason;
    params["caption"] = event.caption;
    nlohmann::ordered_json json;
    json["actionType"] = "diagnosticsAction";
    json["aggregationCount"] = event.aggregation_count;
    json["eventParams"] = params;
    return json;
}

}  // namespace standin
