// rest/v*/login/sessions: opening, checking and ending sessions.
#include "ids.h"
#include "password_hash.h"
#include "request_error.h"
#include "router.h"

namespace standin {
namespace {

// What the client claims, not yet checked against the configured users.
struct Credentials {
    std::string user;
    std::string password;
};

// The body is a form ("username=...&password=...") or a JSON object with the same members.
Credentials read_credentials(const RouteRequest& request) {
    const std::string* type = request.http.header("Content-Type");
    // A prefix test, so "application/json; charset=utf-8" counts as JSON too. Anything else,
    // including a request without a Content-Type, is read as a form.
    if (type && type->starts_with("application/json")) {
        const auto body = request.json_body();
        if (!body.is_object() || !body.contains("username") || !body.contains("password") ||
            !body["username"].is_string() || !body["password"].is_string()) {
            throw RequestError(400, "\"username\" and \"password\" are required");
        }
        return {body["username"].get<std::string>(), body["password"].get<std::string>()};
    }
    const auto form = parse_form(request.http.body);
    if (!form) {
        throw RequestError(400, "malformed form body");
    }
    const auto user = form->find("username");
    const auto password = form->find("password");
    // Only presence is required here. An empty user name or password passes and is left to the
    // comparison with the configured users.
    if (user == form->end() || password == form->end()) {
        throw RequestError(400, "\"username\" and \"password\" are required");
    }
    return {user->second, password->second};
}

nlohmann::ordered_json session_json(const std::string& user, const std::string& token,
                                    std::int64_t created_ms) {
    nlohmann::ordered_json json;
    json["username"] = user;
    json["token"] = token;
    // Whole seconds, rounded down: a session opened 2500 ms ago has age 2.
    json["ageS"] = (now_ms() - created_ms) / 1000;
    return json;
}

// Carries the same challenge header as the router's own 401. These routes are open to anyone, so
// the router does not authenticate them and the handlers refuse by themselves.
HttpResponse refuse(std::string_view message) {
    HttpResponse response = HttpResponse::error(401, message);
    response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"corvane\"");
    return response;
}

}  // namespace

void add_login_routes(Router& router, ServerContext& context) {
    router.add_rest("POST", "login/sessions", Access::anyone,
                    [&context](const RouteRequest& request) {
                        const Credentials credentials = read_credentials(request);
                        // An unknown name and a wrong password both end in the one refusal after
                        // the loop, so the reply does not tell which of them was wrong. A session
                        // is created only once the password has been verified.
                        for (const auto& user : context.settings.users) {
                            if (user.name == credentials.user &&
                                verify_password(credentials.password, user.password_hash)) {
                                const std::string token = context.sessions.create(user.name);
                                return HttpResponse::json(session_json(user.name, token, now_ms()));
                            }
                        }
                        return refuse("Wrong user name or password.");
                    });

    router.add_rest("GET", "login/sessions/{}", Access::anyone,
                    [&context](const RouteRequest& request) {
                        // The token in the path is the credential here; no Authorization header is
                        // needed. at(0) always exists, because the pattern has one "{}" and the
                        // router fills params from it.
                        const auto session = context.sessions.find(request.params.at(0));
                        if (!session) {
                            return refuse("Unknown or ended session.");
                        }
                        return HttpResponse::json(
                            session_json(session->user, request.params.at(0), session->created_ms));
                    });

    router.add_rest("DELETE", "login/sessions/{}", Access::anyone,
                    [&context](const RouteRequest& request) {
                        // Lookup and removal are one call, so its result alone tells an ended
                        // session from an unknown token.
                        if (!context.sessions.remove(request.params.at(0))) {
                            return refuse("Unknown or ended session.");
                        }
                        HttpResponse response;
                        response.status = 204;
                        // A 204 reply has no body, so there is no content type to state.
                        response.content_type.clear();
                        return response;
                    });
}

}  // namespace standin
