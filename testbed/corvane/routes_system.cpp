// api/ping, api/moduleInformation, api/getTime, api/getEvents.
#include "ids.h"
#include "request_error.h"
#include "router.h"

#include <charconv>

namespace standin {
namespace {

// Accepts a text only if the number uses up all of it: "12x" stops at the x and is refused.
// std::from_chars skips no blanks, takes no leading '+' and reports an overflow as an error, so
// these end in a 400 too. A negative number passes.
std::int64_t parse_ms(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        throw RequestError(400, "\"from\" must be milliseconds since the epoch");
    }
    return value;
}

}  // namespace

void add_system_routes(Router& router, ServerContext& context) {
    router.add("GET", "api/ping", Access::anyone, [&context](const RouteRequest&) {
        nlohmann::ordered_json reply;
        reply["moduleGuid"] = context.server_id;
        reply["runtimeGuid"] = context.runtime_id;
        auto json = api_reply(reply);
        // Applied after api_reply has built the envelope, so that the number 0 replaces whatever
        // "error" it holds.
        if (context.faults.current().ping_error_as_number) {
            json["error"] = 0;
        }
        return HttpResponse::json(json);
    });

    router.add("GET", "api/moduleInformation", Access::anyone, [&context](const RouteRequest&) {
        const auto& faults = context.faults.current();
        nlohmann::ordered_json reply;
        reply["id"] = context.server_id;
        reply["runtimeId"] = context.runtime_id;
        reply["name"] = context.server_name;
        reply["systemName"] = context.server_name;
        reply["type"] = "Media Server";
        reply["customization"] = context.settings.customization;
        // A version set as a fault wins over the configured one; without it the settings decide.
        reply["version"] = faults.version.value_or(context.settings.version);
        reply["port"] = context.settings.port;
        reply["sslAllowed"] = true;
        return HttpResponse::json(api_reply(reply));
    });

    router.add("GET", "api/getTime", Access::signed_in, [&context](const RouteRequest&) {
        // The clock is read once, so the two times differ by exactly the configured offset. With
        // an offset of 5000, a utcTime of "1000" comes with a vmsTime of "6000". Both are sent as
        // text.
        const std::int64_t now = now_ms();
        nlohmann::ordered_json reply;
        reply["timeZoneId"] = "UTC";
        reply["timeZoneOffset"] = "0";
        reply["utcTime"] = std::to_string(now);
        reply["vmsTime"] = std::to_string(now + context.faults.current().clock_offset_ms);
        return HttpResponse::json(api_reply(reply));
    });

    router.add("GET", "api/getEvents", Access::signed_in, [&context](const RouteRequest& request) {
        const std::string* from = request.query("from");
        // Without "from" the search starts at 0. A "from" that is present but empty is not the
        // same: parse_ms refuses it with a 400.
        const std::int64_t from_ms = from ? parse_ms(*from) : 0;
        // Made an array up front, so that a search without matches replies with [] and not with
        // null.
        nlohmann::ordered_json events = nlohmann::ordered_json::array();
        for (const auto& event : context.events.since(from_ms)) {
            events.push_back(event_to_json(event));
        }
        return HttpResponse::json(api_reply(events));
    });
}

}  // namespace standin
