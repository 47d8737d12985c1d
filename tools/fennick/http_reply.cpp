/*
 * Builds HTTP replies as complete strings, ready to send.
 */
#include "fennick/http_reply.h"

namespace fennick {

std::string stream_reply_head() {
    // No Content-Length is given, so the end of the stream is marked by the connection closing.
    return "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nCache-Control: no-cache\r\n"
           "Connection: close\r\n\r\n";
}

std::string error_reply(int status) {
    // Stays in use for 400 and for any status not listed below.
    const char* reason = "Bad Request";
    switch (status) {
        case 404:
            reason = "Not Found";
            break;
        case 405:
            reason = "Method Not Allowed";
            break;
        case 503:
            reason = "Service Unavailable";
            break;
        default:
            break;
    }
    // Built first because the head states its length: "404 Not Found" with its line feed is 14
    // bytes.
    const std::string body = std::to_string(status) + " " + reason + "\n";
    std::string reply =
        "HTTP/1.1 " + std::to_string(status) + " " + reason +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n";
    if (status == 405) {
        reply += "Allow: GET, HEAD\r\n";
    }
    return reply + "\r\n" + body;
}

}  // namespace fennick
