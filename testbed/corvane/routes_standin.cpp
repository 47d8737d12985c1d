// The test-only control path of the stand-in, used by the camera tool stand-in on the host:
// POST standin/virtualCameras announces (or renews) virtual cameras, DELETE
// standin/virtualCameras/OWNER withdraws them. See virtual_cameras.h.
#include "request_error.h"
#include "router.h"

#include <algorithm>
#include <cctype>

namespace standin {
namespace {

// Size is checked first, so an empty or oversized text is refused without a scan. The cast
// matters: std::isalnum is undefined for a negative char, which a byte of a UTF-8 sequence can be.
bool plain_text(const std::string& text, std::size_t max_size, std::string_view extra) {
    return !text.empty() && text.size() <= max_size &&
           std::all_of(text.begin(), text.end(), [&](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) ||
                      extra.find(c) != std::string_view::npos;
           });
}

// The owner becomes a path segment of the withdrawal: letters, digits, '.', '_' and '-'.
std::string checked_owner(const std::string& owner) {
    if (!plain_text(owner, 64, "._-")) {
        throw RequestError(400, "\"owner\" must be 1 to 64 letters, digits, '.', '_' or '-'");
    }
    return owner;
}

// A missing key and a value of another type get the same 400. The body must already be known to be
// an object, which parse_announcement checks before it asks for members.
std::string text_member(const nlohmann::json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        throw RequestError(400, std::string("\"") + key + "\" must be a text");
    }
    return it->get<std::string>();
}

// The fallback doubles as the "required" switch: one below low can't be a valid value, so the key
// must be there. "count" passes 0 with a low of 1 and is required; "leaseSeconds" passes 15 and
// may be left out.
int int_member(const nlohmann::json& body, const char* key, int low, int high, int fallback) {
    const auto it = body.find(key);
    if (it == body.end()) {
        if (fallback >= low) {
            return fallback;
        }
        throw RequestError(400, std::string("\"") + key + "\" is required");
    }
    // The type test must come first, since get would throw its own exception for a text. The range
    // is compared in 64 bits before the cast to int: 4294967297 is refused here, where narrowing
    // first could have turned it into 1.
    if (!it->is_number_integer() || it->get<std::int64_t>() < low ||
        it->get<std::int64_t>() > high) {
        throw RequestError(400, std::string("\"") + key + "\" must be a whole number from " +
                                    std::to_string(low) + " to " + std::to_string(high));
    }
    return static_cast<int>(it->get<std::int64_t>());
}

CameraAnnouncement parse_announcement(const nlohmann::json& body) {
    if (!body.is_object()) {
        throw RequestError(400, "the announcement must be a JSON object");
    }
    CameraAnnouncement announcement;
    announcement.owner = checked_owner(text_member(body, "owner"));
    announcement.host = text_member(body, "host");
    // The ':' admits a port or an IPv6 address, though not its square brackets. A slash, a space
    // or a quote is refused.
    if (!plain_text(announcement.host, 255, ".:-")) {
        throw RequestError(400, "\"host\" must be an address or a host name");
    }
    announcement.count = int_member(body, "count", 1, VirtualCameras::MAX_COUNT, 0);
    announcement.lease = std::chrono::seconds(int_member(body, "leaseSeconds", 1, 3600, 15));
    return announcement;
}

}  // namespace

void add_standin_routes(Router& router, ServerContext& context) {
    router.add("POST", "standin/virtualCameras", Access::signed_in,
               [&context](const RouteRequest& request) {
                   // Parsing throws before announce is reached, so a refused announcement changes
                   // no cameras.
                   const auto announcement = parse_announcement(request.json_body());
                   const std::size_t online =
                       context.virtual_cameras.announce(announcement, VirtualCameras::Clock::now());
                   nlohmann::ordered_json reply;
                   reply["owner"] = announcement.owner;
                   reply["online"] = online;
                   return HttpResponse::json(reply);
               });

    router.add("DELETE", "standin/virtualCameras/{}", Access::signed_in,
               [&context](const RouteRequest& request) {
                   // Same rule as for the announcement: a name that could not have been announced
                   // gets a 400 instead of a lookup.
                   const std::string owner = checked_owner(request.params.at(0));
                   nlohmann::ordered_json reply;
                   reply["owner"] = owner;
                   reply["offline"] = context.virtual_cameras.withdraw(owner);
                   return HttpResponse::json(reply);
               });
}

}  // namespace standin
