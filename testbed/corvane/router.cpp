/*
 * Turns a request into a response and logs one line for it. handle() wraps dispatch() and converts
 * what it throws into error replies. dispatch() parses the target, takes the first fitting route
 * in order of registration, lets the fault switches override the reply, then authenticates if the
 * route asks for it and calls the handler. An unknown path therefore gets 404 before credentials
 * are looked at, and a forced reply needs none. dispatch() keeps a pointer into the route vector
 * while the handler runs, so a handler must not add routes.
 */
#include "router.h"

#include "base64.h"
#include "log.h"
#include "password_hash.h"
#include "request_error.h"

#include <algorithm>
#include <cctype>

namespace standin {
namespace {

// Empty segments are kept: "a/b/" gives "a", "b" and "", so it does not match the two-segment
// pattern "a/b", and an empty path gives one empty segment. Patterns and request paths both go
// through here, which makes their segments comparable one by one.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        segments.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) {
            return segments;
        }
        start = slash + 1;
    }
}

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

HttpResponse unauthorized(std::string_view message) {
    HttpResponse response = HttpResponse::error(401, message);
    response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"corvane\"");
    return response;
}

}  // namespace

nlohmann::ordered_json api_reply(nlohmann::ordered_json reply) {
    nlohmann::ordered_json json;
    json["error"] = "0";
    json["errorString"] = "";
    json["reply"] = std::move(reply);
    return json;
}

const std::string* RouteRequest::query(const std::string& key) const {
    const auto it = target.query.find(key);
    return it == target.query.end() ? nullptr : &it->second;
}

nlohmann::json RouteRequest::json_body() const {
    try {
        return nlohmann::json::parse(http.body);
    } catch (const nlohmann::json::exception&) {
        throw RequestError(400, "the request body is not JSON");
    }
}

void Router::add(std::string method, std::string pattern, Access access, RouteHandler handler) {
    // Split before the call below, which moves the pattern away.
    auto segments = split_path(pattern);
    _routes.push_back(
        {std::move(method), std::move(pattern), std::move(segments), access, std::move(handler)});
}

void Router::add_rest(const std::string& method, const std::string& pattern, Access access,
                      const RouteHandler& handler) {
    add(method, "rest/v1/" + pattern, access, handler);
    add(method, "rest/v2/" + pattern, access, handler);
}

// Returns the user's name, or nothing for a missing header, another scheme or credentials that do
// not fit. The scheme name is matched without regard to case, and the rest of the header after its
// single space is taken as it stands, so a second space would become part of the token.
std::optional<std::string> Router::authenticate(const HttpRequest& request) {
    const std::string* header = request.header("Authorization");
    if (!header) {
        return std::nullopt;
    }
    std::string_view value = *header;
    if (istarts_with(value, "Bearer ")) {
        const auto session = _context.sessions.find(value.substr(7));
        if (session) {
            return session->user;
        }
        return std::nullopt;
    }
    if (istarts_with(value, "Basic ")) {
        const auto decoded = base64_decode(value.substr(6));
        if (!decoded) {
            return std::nullopt;
        }
        // The first colon ends the user name, so a password may contain colons: "ann:x:y" is user
        // "ann" with password "x:y".
        const auto colon = decoded->find(':');
        if (colon == std::string::npos) {
            return std::nullopt;
        }
        const std::string user = decoded->substr(0, colon);
        for (const auto& known : _context.settings.users) {
            if (known.name == user && verify_password(std::string_view(*decoded).substr(colon + 1),
                                                      known.password_hash)) {
                return user;
            }
        }
    }
    return std::nullopt;
}

HttpResponse Router::handle(const HttpRequest& request) {
    // dispatch() replaces this once the target is parsed, so the log line below has something to
    // show even when parsing fails or throws.
    std::string logged_path = "(bad target)";
    HttpResponse response;
    try {
        // RequestError derives from std::runtime_error, so its handler must stand before the one
        // for std::exception, or a refusal would come out as 500. The text of an unexpected
        // exception goes to the log only.
        response = dispatch(request, logged_path);
    } catch (const RequestError& e) {
        response = HttpResponse::error(e.status(), e.what());
    } catch (const nlohmann::json::exception& e) {
        response = HttpResponse::error(400, std::string("unusable request: ") + e.what());
    } catch (const std::exception& e) {
        log_line(std::string("internal error: ") + e.what());
        response = HttpResponse::error(500, "internal error");
    }
    log_line(request.method + " /" + logged_path + " " + std::to_string(response.status));
    return response;
}

HttpResponse Router::dispatch(const HttpRequest& request, std::string& logged_path) {
    const auto target = parse_target(request.target);
    if (!target) {
        return HttpResponse::error(400, "malformed request target");
    }
    logged_path = target->path;
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    const auto segments = split_path(target->path);

    const Route* found = nullptr;
    std::vector<std::string> params;
    std::vector<std::string> allowed;
    for (const auto& route : _routes) {
        if (route.segments.size() != segments.size()) {
            continue;
        }
        std::vector<std::string> matched;
        bool match = true;
        for (std::size_t i = 0; i < segments.size() && match; ++i) {
            if (route.segments[i] == "{}") {
                matched.push_back(segments[i]);
            } else {
                match = route.segments[i] == segments[i];
            }
        }
        if (!match) {
            continue;
        }
        // The path fits but the method does not: remember the method and go on, as a later route
        // may have the same path with the right one. If none does, a path registered for GET and
        // POST answers DELETE with 405 and "Allow: GET, POST".
        if (route.method != method) {
            allowed.push_back(route.method);
            continue;
        }
        found = &route;
        params = std::move(matched);
        break;
    }
    if (!found) {
        if (allowed.empty()) {
            return HttpResponse::error(404, "no such API entry");
        }
        HttpResponse response = HttpResponse::error(405, "method not allowed");
        std::string allow;
        for (const auto& m : allowed) {
            allow += (allow.empty() ? "" : ", ") + m;
        }
        response.headers.emplace_back("Allow", allow);
        return response;
    }
    // A path with a token in it is logged by its pattern.
    if (!params.empty()) {
        logged_path = found->pattern;
    }

    // Runs before the switches are read, so that they are current for this request. They are
    // looked up by the path as requested, not by the route's pattern, and in a fixed order: a
    // stall wins over a forced status, and that over a forced body.
    _context.advance();
    const FaultSwitches& faults = _context.faults.current();
    if (faults.stall_replies.contains(target->path)) {
        HttpResponse response;
        response.stall = true;
        return response;
    }
    if (const auto it = faults.reply_status.find(target->path); it != faults.reply_status.end()) {
        if (it->second >= 300) {
            return HttpResponse::error(it->second, "fault switch: forced reply status");
        }
        HttpResponse response;  // a success status without a body, such as 204
        response.status = it->second;
        response.content_type.clear();
        return response;
    }
    if (const auto it = faults.reply_body.find(target->path); it != faults.reply_body.end()) {
        HttpResponse response;
        response.body = it->second;
        return response;
    }

    // Holds references to the request and the local target, so a handler must copy whatever it
    // keeps beyond the call.
    RouteRequest route_request{request, *target, std::move(params), ""};
    if (found->access == Access::signed_in) {
        const auto user = authenticate(request);
        if (!user) {
            return unauthorized("a valid session token or user and password is required");
        }
        route_request.user = *user;
    }
    return found->handler(route_request);
}

void add_all_routes(Router& router, ServerContext& context) {
    add_system_routes(router, context);
    add_login_routes(router, context);
    add_camera_routes(router, context);
    add_storage_routes(router, context);
}

}  // namespace standin
