// Maps API requests to their handlers: path patterns, methods, authentication (a bearer token of
// login/sessions, or Basic user and password), the fault switches that override a reply, and the
// error replies for everything that goes wrong. handle() never throws.
#pragma once

#include "http_request_parser.h"
#include "http_response.h"
#include "server_context.h"
#include "url.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace standin {

enum class Access { anyone, signed_in };

struct RouteRequest {
    const HttpRequest& http;
    const Target& target;
    std::vector<std::string> params;  // the path segments matched by "{}" in the pattern
    std::string user;                 // the signed-in user ("" for Access::anyone)

    // A query parameter, or nullptr.
    const std::string* query(const std::string& key) const;
    // The body as JSON; throws RequestError(400) when it is not JSON.
    nlohmann::json json_body() const;
};

using RouteHandler = std::function<HttpResponse(const RouteRequest&)>;

class Router {
public:
    explicit Router(ServerContext& context) : _context(context) {}

    // `pattern` is a path without the leading "/"; a segment "{}" matches any one segment.
    void add(std::string method, std::string pattern, Access access, RouteHandler handler);
    // The same route under both versioned prefixes, "rest/v1/" and "rest/v2/".
    void add_rest(const std::string& method, const std::string& pattern, Access access,
                  const RouteHandler& handler);

    HttpResponse handle(const HttpRequest& request);

private:
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<std::string> segments;
        Access access;
        RouteHandler handler;
    };

    std::optional<std::string> authenticate(const HttpRequest& request);
    HttpResponse dispatch(const HttpRequest& request, std::string& logged_path);

    ServerContext& _context;
    std::vector<Route> _routes;
};

// Every route of the API.
void add_system_routes(Router& router, ServerContext& context);
void add_login_routes(Router& router, ServerContext& context);
void add_camera_routes(Router& router, ServerContext& context);
void add_storage_routes(Router& router, ServerContext& context);
void add_all_routes(Router& router, ServerContext& context);

// The API's usual envelope: {"error": "0", "errorString": "", "reply": reply}.
nlohmann::ordered_json api_reply(nlohmann::ordered_json reply);

}  // namespace standin
