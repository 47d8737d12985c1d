/*
 * Judges a request head from the bytes received so far, keeping no state between calls, so the
 * caller passes the whole head again as it grows. The result is incomplete until a blank line is
 * found, then either a stream to serve or an error status. Form is checked first (400), then the
 * method (405), then the path, query and camera (404).
 */
#include "fennick/http_request.h"

#include "fennick/camera_ids.h"

namespace fennick {

namespace {

StreamRequest _error(int status) {
    StreamRequest request;
    request.outcome = StreamRequest::Outcome::error;
    request.status = status;
    return request;
}

bool _is_token(std::string_view method) {
    if (method.empty()) {
        return false;
    }
    for (const char c : method) {
        if (c < 'A' || c > 'Z') {
            return false;  // methods of interest are upper-case letters; anything else is junk
        }
    }
    return true;
}

// The end of the head (after the blank line), or npos. Bare LF line ends are accepted.
std::size_t _head_end(std::string_view received) {
    const auto crlf = received.find("\r\n\r\n");
    const auto lf = received.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) {
        return std::string_view::npos;
    }
    // The earlier blank line ends the head. A later one may belong to whatever follows the head.
    if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) {
        return crlf + 4;
    }
    return lf + 2;
}

}  // namespace

StreamRequest parse_stream_request(std::string_view received, int count, bool has_secondary) {
    const auto end = _head_end(received);
    if (end == std::string_view::npos) {
        // With this many bytes and no blank line, the head can no longer end within the limit. A
        // complete head of exactly 8192 bytes is still accepted.
        if (received.size() >= MAX_REQUEST_HEAD_BYTES) {
            return _error(400);
        }
        return {};
    }
    if (end > MAX_REQUEST_HEAD_BYTES) {
        return _error(400);
    }
    std::string_view line = received.substr(0, received.find('\n'));
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    const auto first_space = line.find(' ');
    const auto last_space = line.rfind(' ');
    // True for no space and for a single one. A third space shows up inside the target and is
    // refused below.
    if (first_space == std::string_view::npos || first_space == last_space) {
        return _error(400);
    }
    const std::string_view method = line.substr(0, first_space);
    const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
    const std::string_view version = line.substr(last_space + 1);
    if (!_is_token(method) || target.empty() || target.find(' ') != std::string_view::npos ||
        (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return _error(400);
    }
    // An upper-case method such as POST gets 405, while a lower-case "get" has already failed as
    // 400.
    if (method != "GET" && method != "HEAD") {
        return _error(405);
    }
    if (target.front() != '/') {
        return _error(404);
    }
    const auto question = target.find('?');
    // For "/AB?stream=1" the '?' is at 3, so 2 characters from position 1 give "AB". The target
    // starts with '/', so the '?' is at 1 or later and the length cannot go below 0.
    const std::string_view mac = target.substr(
        1, question == std::string_view::npos ? std::string_view::npos : question - 1);
    StreamRequest request;
    request.outcome = StreamRequest::Outcome::stream;
    request.head_only = method == "HEAD";
    if (question != std::string_view::npos) {
        const std::string_view query = target.substr(question + 1);
        if (query == "stream=1") {
            if (!has_secondary) {
                return _error(404);
            }
            request.kind = StreamKind::secondary;
        } else if (query != "stream=0") {
            // The query must match exactly; extra parameters also lead here.
            return _error(404);
        }
    }
    const auto camera = camera_of_mac(mac, count);
    if (!camera) {
        return _error(404);
    }
    request.camera = *camera;
    return request;
}

}  // namespace fennick
