/*
 * Builds, sends and logs the requests to one server. A request gets its URL and token in
 * _create_request_for_api_entry, goes out through http_, and its reply passes through finish,
 * which throws on a status outside 200-299 and logs the rest. start_session must run before the
 * first authenticated request, because it stores the token that those requests carry. The login
 * itself first needs the server's version, which selects the path and is kept under a mutex after
 * the first successful fetch.
 */
#include "quarvel/api/server_api.h"

#include "quarvel/api/byte_string_literal.h"
#include "quarvel/api/catch_http_errors.h"
#include "quarvel/api/form_encoding.h"
#include "quarvel/api/json_reply.h"
#include "quarvel/api/server_replies.h"
#include "quarvel/core/log.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/quoted.h"

namespace quarvel {
namespace {

std::string host_in_url(const std::string& ip) {
    // An IPv6 address needs brackets in a URL.
    return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

}  // namespace

ServerApi::ServerApi(std::string ip, int port, HttpTimeouts timeouts)
    : ip_(std::move(ip)), port_(port), http_(timeouts) {}

HttpRequest ServerApi::_create_request_for_api_entry(std::string_view entry_point,
                                                     bool need_authentication) const {
    HttpRequest request;
    request.url = "https://" + host_in_url(ip_) + ":" + std::to_string(port_) + "/" +
                  std::string(entry_point);
    if (need_authentication) {
        // Authenticated requests come only after the login.
        QUARVEL_ASSERT(session_token_.has_value());
        request.headers.emplace_back("Authorization", "Bearer " + *session_token_);
    }
    return request;
}

HttpResponse ServerApi::finish(const HttpRequest& request, HttpClient::Reply reply,
                               const LogView& view) const {
    // This comes before the logging, so the body of a reply with an error status is neither masked
    // nor written to the log.
    if (reply.code < 200 || reply.code > 299) {
        throw HttpError(static_cast<int>(reply.code), reply.reason, request.url);
    }
    // Declared outside the branch because `shown` may view it until the log line is written.
    std::string masked;
    std::string_view shown = reply.body;
    if (view.reply) {
        masked = view.reply(reply.body);
        shown = masked;
    }
    log::write("Got HTTP response " + std::to_string(reply.code) + ":\n    " +
               byte_string_literal(shown));
    // The body is moved last, since `shown` may still point into it while the log line is built.
    // The caller gets the unmasked body.
    return {reply.code, std::move(reply.body)};
}

HttpResponse ServerApi::get_request(const HttpRequest& request) const {
    log::write("Sending HTTP request GET to Server:\n    " + request.url);
    return finish(request, http_.get(request), {});
}

// The request is built with empty headers, so this overload sends no bearer token.
HttpResponse ServerApi::get_request(const std::string& url) const {
    return get_request(HttpRequest{url, {}});
}

HttpResponse ServerApi::post_request(const HttpRequest& request, std::string_view data) const {
    return post_logged(request, data, {});
}

HttpResponse ServerApi::post_logged(const HttpRequest& request, std::string_view data,
                                    const LogView& view) const {
    // The view changes the log text only; what is sent below is `data`.
    log::write("Sending HTTP POST request to Server:\n    " + request.url +
               "\n    with data\n    " + byte_string_literal(view.data ? *view.data : data));
    return finish(request, http_.post(request, data), view);
}

ServerVersion ServerApi::server_version() {
    {
        std::lock_guard lock(version_mutex_);
        if (server_version_) {
            return *server_version_;
        }
    }
    // Not under the lock: a request may take long, and a second fetch is harmless.
    ServerVersion version = _get_server_version();
    // Threads that both found no version each fetch one, and the later store wins. A fetch that
    // throws never gets here, so the next call asks the server again.
    std::lock_guard lock(version_mutex_);
    server_version_ = version;
    return version;
}

ServerVersion ServerApi::_get_server_version() {
    return catch_http_errors([&] {
        auto response = get_request(_create_request_for_api_entry("api/moduleInformation", false));
        return _version_in_module_information(response.body);
    });
}

std::string ServerApi::_rest_api_path_prefix() {
    // The first call may send a request of its own. Version 5.0 gives "rest/v1", 5.1 gives
    // "rest/v2".
    ServerVersion version = server_version();
    return version.major == 5 && version.minor == 0 ? "rest/v1" : "rest/v2";
}

std::optional<ServerApi::Response> ServerApi::ping() const {
    HttpResponse response;
    try {
        // Needs no session, so it works before the login. The body is parsed after the try block,
        // which keeps a JSON error apart from the "not ready" cases.
        response = get_request(_create_request_for_api_entry("api/ping", false).url);
    } catch (const HttpError&) {
        return std::nullopt;
    } catch (const HttpTransportError& error) {
        // A server that is still starting may accept the connection and stay silent: that
        // is "not ready" too. A connection broken after the request went out is not.
        if (!error.request_sent() || error.timed_out()) {
            return std::nullopt;
        }
        throw;
    }
    return Response{response.code, parse_json_reply(response.body)};
}

void ServerApi::start_session(const std::string& user, const std::string& password) {
    catch_http_errors([&] {
        log::write("Server supports the session authentication API.");
        // Assigned only once the new token has been read, so a login that throws leaves the
        // previous value in place.
        session_token_ = get_new_session_token(user, password);
    });
}

// Returns the token without storing it, so a direct call leaves the client's own session as it is.
std::string ServerApi::get_new_session_token(const std::string& user, const std::string& password) {
    return catch_http_errors([&] {
        auto request =
            _create_request_for_api_entry(_rest_api_path_prefix() + "/login/sessions", false);
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        std::string data = form_encode({{"username", user}, {"password", password}});
        LogView view;
        // Mirrors the form body above with the mask in the password's place; the user name is
        // encoded so that the log shows it as sent.
        view.data =
            "username=" + form_encode_value(user) + "&password=" + std::string(MASKED_SECRET);
        view.reply = _mask_token_in_reply;
        return _token_in_login_reply(post_logged(request, data, view).body);
    });
}

}  // namespace quarvel
