/*
 * Builds replies and turns them into the bytes to send. An error reply is a JSON object passed
 * through json(), so both kinds share one way of encoding. serialize_response() then writes the
 * status line, the headers, a blank line and the body, and decides from the status and the request
 * method whether a body may follow. Nothing is kept between calls.
 */
#include "http_response.h"

namespace standin {

// The indent of -1 puts the JSON on one line. The replace handler substitutes U+FFFD for invalid
// UTF-8, where the default handler would throw.
HttpResponse HttpResponse::json(const nlohmann::ordered_json& value, int status) {
    HttpResponse response;
    response.status = status;
    // Non-ASCII text goes out as \u escapes, as the clients expect of this server.
    response.body = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    return response;
}

HttpResponse HttpResponse::error(int status, std::string_view message) {
    nlohmann::ordered_json body;
    body["error"] = std::to_string(status);
    body["errorId"] = error_id(status);
    body["errorString"] = message;
    return json(body, status);
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 454:
            return "Session Not Found";
        case 455:
            return "Method Not Valid in This State";
        case 461:
            return "Unsupported Transport";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "Version Not Supported";
        default:
            // Unlisted codes fall back by range, so the status line has a phrase for them too: 507
            // gives "Server Error", 418 "Client Error" and 302 "Status".
            return status >= 500 ? "Server Error" : status >= 400 ? "Client Error" : "Status";
    }
}

std::string_view error_id(int status) {
    switch (status) {
        case 400:
            return "badRequest";
        case 401:
            return "unauthorized";
        case 403:
            return "forbidden";
        case 404:
            return "notFound";
        case 405:
            return "methodNotAllowed";
        case 413:
            return "payloadTooLarge";
        case 503:
            return "serviceUnavailable";
        default:
            // Codes without their own id share a general one: 504 gives "internalError", while 409
            // gives "badRequest".
            return status >= 500 ? "internalError" : "badRequest";
    }
}

std::string serialize_response(const HttpResponse& response, std::string_view protocol,
                               bool keep_alive, bool head_request) {
    std::string out;
    out.reserve(256 + response.body.size());
    out.append(protocol).append(" ").append(std::to_string(response.status)).append(" ");
    out.append(reason_phrase(response.status)).append("\r\n");
    out.append("Server: corvane\r\n");
    for (const auto& [name, value] : response.headers) {
        out.append(name).append(": ").append(value).append("\r\n");
    }
    // content_type is preset to JSON, so an empty reply still carries this header unless the type
    // has been cleared as well.
    if (!response.body.empty() || !response.content_type.empty()) {
        out.append("Content-Type: ").append(response.content_type).append("\r\n");
    }
    // HTTP defines these statuses as having no body, so the length is left out and any text in
    // response.body is dropped below.
    const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
    if (!bodiless) {
        out.append("Content-Length: ").append(std::to_string(response.body.size())).append("\r\n");
    }
    out.append(keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
    out.append("\r\n");
    // A reply to HEAD keeps the Content-Length of the full body but not its bytes; on a kept
    // connection the client would take them for the start of the next reply.
    if (!head_request && !bodiless) {
        out.append(response.body);
    }
    return out;
}

}  // namespace standin
