// The server's event log, as api/getEvents lists it: server start, storage failures (failed
// archive writes, or injected by a fault switch). Kept in memory, bounded.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace standin {

struct Event {
    std::int64_t timestamp_us = 0;
    std::string type;         // "serverStartedEvent", "storageFailureEvent", ...
    std::string resource_id;  // braced id of the server or storage concerned
    int aggregation_count = 1;
    std::string reason;
    std::string caption;
};

class EventLog {
public:
    static constexpr std::size_t MAX_EVENTS = 10000;

    void add(Event event);
    // Events at or after from_ms, oldest first.
    std::vector<Event> since(std::int64_t from_ms) const;

private:
    std::deque<Event> _events;
};

nlohmann::ordered_json event_to_json(const Event& event);

}  // namespace standin
