// One reply of the server and its wire form.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

struct HttpResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Never sent: the connection is held open without a reply until the peer gives up (a stalled
    // server, for the fault tests).
    bool stall = false;

    static HttpResponse json(const nlohmann::ordered_json& value, int status = 200);
    // The JSON error object of the API: {"error": "401", "errorId": "unauthorized",
    // "errorString": message}.
    static HttpResponse error(int status, std::string_view message);
};

std::string_view reason_phrase(int status);
std::string_view error_id(int status);

// Status line, headers (Content-Type, Content-Length, Connection, any extra ones) and body.
// `protocol` is echoed from the request ("HTTP/1.1", "RTSP/1.0"); a reply to HEAD carries no body.
std::string serialize_response(const HttpResponse& response, std::string_view protocol,
                               bool keep_alive, bool head_request = false);

}  // namespace standin
