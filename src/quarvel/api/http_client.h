#pragma once
// The HTTPS transport of the server API: libcurl on POSIX hosts (posix/http_transport.cpp),
// WinHTTP on Windows (windows/http_transport.cpp). One connection per request, closed after
// the reply, so requests of several threads never share anything. The box presents a
// self-signed certificate, so neither its chain nor its host name is verified.

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel {

// Far above any reply of the server; a larger body ends the request as a transport failure,
// so a faulty or hostile peer cannot make the program hold unbounded memory.
inline constexpr size_t MAX_HTTP_BODY_BYTES = 64 * 1024 * 1024;

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
};

// What one request returns: the final status and the whole body.
struct HttpResponse {
    long code = 0;
    std::string body;
};

struct HttpTimeouts {
    // TCP connect and TLS handshake together; a busy box can be slow to shake hands.
    std::chrono::milliseconds connect{15000};
    // A reply that brings no byte for this long ends the transfer. Not a cap on the whole
    // transfer, so a long reply that keeps coming is never cut. Whole seconds go to libcurl's
    // own stall check; a limit with a fraction of a second (tests) is watched by the client.
    // WinHTTP's client watches both limits itself.
    std::chrono::milliseconds stall{60'000};
};

// The request did not get a reply: no connection, TLS failure, a connection broken while
// waiting, a timeout, a body beyond the client's cap (MAX_HTTP_BODY_BYTES by default).
class HttpTransportError : public std::runtime_error {
public:
    HttpTransportError(const std::string& message, int error_code, bool request_sent,
                       bool timed_out)
        : std::runtime_error(message),
          error_code_(error_code),
          request_sent_(request_sent),
          timed_out_(timed_out) {}
    // The transport's own code: libcurl's CURLcode, or WinHTTP's error.
    int error_code() const { return error_code_; }
    // False when it failed while connecting or sending the request.
    bool request_sent() const { return request_sent_; }
    bool timed_out() const { return timed_out_; }

private:
    int error_code_;
    bool request_sent_;
    bool timed_out_;
};

class HttpClient {
public:
    // The final reply, after redirects, whatever its status.
    struct Reply {
        long code = 0;
        std::string reason;  // the reason phrase of the final status line
        std::string body;
    };

    // `max_body_bytes`: the tests of the cap give a small one.
    explicit HttpClient(HttpTimeouts timeouts = {}, size_t max_body_bytes = MAX_HTTP_BODY_BYTES);

    // Throw HttpTransportError when no reply came, Interrupted on SIGINT/SIGTERM.
    Reply get(const HttpRequest& request) const;
    Reply post(const HttpRequest& request, std::string_view body) const;

    const HttpTimeouts& timeouts() const { return timeouts_; }

private:
    Reply perform(const HttpRequest& request, const std::string_view* post_body) const;

    HttpTimeouts timeouts_;
    size_t max_body_bytes_;
};

// The reason phrase of a status line such as "HTTP/1.1 409 Conflict\r\n" (empty if none).
std::string _reason_phrase(std::string_view status_line);

}  // namespace quarvel
