// A small incremental parser of HTTP/1.x requests, which also accepts RTSP request lines ("DESCRIBE
// rtsps://... RTSP/1.0"), since RTSP over TLS shares the API port: the listener dispatches on the
// protocol. Bodies are Content-Length bodies only; bounded sizes everywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

struct HttpRequest {
    std::string method;
    std::string target;
    std::string protocol;  // "HTTP/1.1", "HTTP/1.0", "RTSP/1.0" ...
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header of that name (names compare without case), or nullptr.
    const std::string* header(std::string_view name) const;
    bool is_rtsp() const { return protocol.starts_with("RTSP/"); }
    // HTTP/1.1 keeps the connection unless "Connection: close"; HTTP/1.0 only with "keep-alive".
    bool keep_alive() const;
};

struct HttpParserLimits {
    std::size_t max_request_line = 8192;
    std::size_t max_head = 64 * 1024;
    std::size_t max_headers = 100;
    std::size_t max_body = 1024 * 1024;
};

class HttpRequestParser {
public:
    enum class State { incomplete, complete, failed };

    explicit HttpRequestParser(HttpParserLimits limits = {}) : _limits(limits) {}

    // Appends bytes received from the peer.
    void feed(std::string_view data) { _buffer.append(data); }

    // Takes the next whole request out of the bytes received so far. After `failed` the parser is
    // spent: the connection answers error_status() and closes.
    State next(HttpRequest& request);

    int error_status() const { return _error_status; }
    const std::string& error_reason() const { return _error_reason; }

    // True once per request whose head asked for "Expect: 100-continue" and whose body has not
    // fully arrived yet: the caller then sends the interim "100 Continue" reply.
    bool take_continue_request();

    // Bytes received but not yet part of a returned request (a pipelined next request).
    bool has_buffered_bytes() const { return !_buffer.empty(); }

    // Whether a request has begun: bytes of its head, or its head without all of its body.
    bool mid_request() const { return _in_body || !_buffer.empty(); }

    // Hands back the bytes received after the last returned request (when no request is under
    // way), for a caller that reads something else between requests.
    std::string take_buffered() { return std::exchange(_buffer, {}); }

private:
    State fail(int status, std::string reason);
    State parse_head(std::string_view head);

    HttpParserLimits _limits;
    std::string _buffer;
    bool _in_body = false;
    bool _continue_pending = false;
    std::size_t _body_size = 0;
    HttpRequest _request;
    int _error_status = 0;
    std::string _error_reason;
};

}  // namespace standin
