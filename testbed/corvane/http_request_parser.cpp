/*
 * Turns a growing byte buffer into whole requests, at most one per call of next(). Once the blank
 * line that ends a head has arrived, parse_head checks the head and stores the request, its body
 * length and whether an interim reply is due. _in_body then keeps next() waiting for the body, so
 * body bytes are not taken for another head. Bytes past the body stay in _buffer for the following
 * call. Errors go through fail(), and the status it sets makes later calls return failed.
 */
#include "http_request_parser.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace standin {
namespace {

// The four-iterator std::equal also compares lengths, so a prefix does not match. The casts matter
// because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// "HTTP/1.1" and the like: the name, a slash, digit, dot, digit.
bool is_protocol(std::string_view p) {
    // The version must be exactly three characters: "HTTP/1.10" fails here and gets 400, while
    // "HTTP/2.0" passes and is refused later with 505.
    const auto slash = p.find('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    const auto version = p.substr(slash + 1);
    return version.size() == 3 && std::isdigit(static_cast<unsigned char>(version[0])) &&
           version[1] == '.' && std::isdigit(static_cast<unsigned char>(version[2]));
}

bool supported_protocol(std::string_view p) {
    return p == "HTTP/1.1" || p == "HTTP/1.0" || p == "RTSP/1.0" || p == "RTSP/2.0";
}

// Splits off one line; accepts a bare LF as line end as well as CRLF.
std::string_view take_line(std::string_view& text) {
    // Without a newline the rest of the text is the line and `text` becomes empty, which is what
    // ends the header loop in parse_head.
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

// RTSP requests take the same branch as HTTP/1.1: the connection persists unless the header says
// close.
bool HttpRequest::keep_alive() const {
    const std::string* connection = header("Connection");
    const bool says_close = connection && iequals(trim_ows(*connection), "close");
    const bool says_keep = connection && iequals(trim_ows(*connection), "keep-alive");
    if (protocol == "HTTP/1.0") {
        return says_keep;
    }
    return !says_close;
}

HttpRequestParser::State HttpRequestParser::fail(int status, std::string reason) {
    _error_status = status;
    _error_reason = std::move(reason);
    // The views parse_head works on point into _buffer, so it has to return straight after calling
    // fail().
    _buffer.clear();
    return State::failed;
}

bool HttpRequestParser::take_continue_request() {
    const bool pending = _continue_pending;
    _continue_pending = false;
    return pending;
}

HttpRequestParser::State HttpRequestParser::next(HttpRequest& request) {
    if (_error_status != 0) {
        return State::failed;
    }
    if (!_in_body) {
        // Empty lines before a request line are tolerated (some clients send CRLF after a body).
        while (_buffer.starts_with("\r\n") || _buffer.starts_with("\n")) {
            _buffer.erase(0, _buffer[0] == '\r' ? 2 : 1);
        }
        if (_buffer.find('\0') != std::string::npos) {
            return fail(400, "NUL byte in request");
        }
        // The head ends at whichever blank line comes first, CRLF or bare LF. In "GET /
        // HTTP/1.1\n\nX\r\n\r\n" the LF pair at 14 wins, so the separator is 2 and "X" stays for
        // later.
        std::size_t end = _buffer.find("\r\n\r\n");
        std::size_t separator = 4;
        const std::size_t lf_end = _buffer.find("\n\n");
        if (lf_end != std::string::npos && (end == std::string::npos || lf_end < end)) {
            end = lf_end;
            separator = 2;
        }
        // No blank line yet: these limits stop a peer from growing the buffer endlessly. A first
        // line still without its newline gets 414, any other oversized head 431.
        if (end == std::string::npos) {
            const auto first_newline = _buffer.find('\n');
            if (first_newline == std::string::npos && _buffer.size() > _limits.max_request_line) {
                return fail(414, "request line too long");
            }
            if (_buffer.size() > _limits.max_head) {
                return fail(431, "request head too large");
            }
            return State::incomplete;
        }
        // A head that arrives complete in one piece never meets the check above, so its size is
        // tested here too.
        if (end > _limits.max_head) {
            return fail(431, "request head too large");
        }
        // The view refers to _buffer, so the head may be erased only after parsing; by then
        // _request holds its own copies.
        const State head_state = parse_head(std::string_view(_buffer).substr(0, end));
        if (head_state == State::failed) {
            return head_state;
        }
        _buffer.erase(0, end + separator);
        _in_body = true;
        // If the body came along with the head, the client is not waiting and no interim reply is
        // due: with a length of 10 and 10 bytes buffered, 10 < 10 is false.
        _continue_pending = _continue_pending && _buffer.size() < _body_size;
    }
    // A request without a body has _body_size 0 and completes in the same call as its head.
    if (_buffer.size() < _body_size) {
        return State::incomplete;
    }
    _continue_pending = false;
    _request.body = _buffer.substr(0, _body_size);
    _buffer.erase(0, _body_size);
    _in_body = false;
    _body_size = 0;
    request = std::move(_request);
    _request = HttpRequest{};
    return State::complete;
}

// Works on a local request and sets _body_size, _continue_pending and _request only at the end, so
// a refused head leaves none of them half updated. `complete` here means the head alone.
HttpRequestParser::State HttpRequestParser::parse_head(std::string_view head) {
    HttpRequest parsed;
    const std::string_view request_line = take_line(head);
    if (request_line.size() > _limits.max_request_line) {
        return fail(414, "request line too long");
    }
    // The target is all that lies between the first and last space. "GET / HTTP/1.1" has them at 3
    // and 5, giving "/"; "GET /" has just one and is refused. Extra spaces end up in the target,
    // where the check below rejects them.
    const auto first_space = request_line.find(' ');
    const auto last_space = request_line.rfind(' ');
    if (first_space == std::string_view::npos || first_space == last_space) {
        return fail(400, "malformed request line");
    }
    parsed.method = request_line.substr(0, first_space);
    parsed.target = request_line.substr(first_space + 1, last_space - first_space - 1);
    parsed.protocol = request_line.substr(last_space + 1);
    if (!is_token(parsed.method)) {
        return fail(400, "malformed method");
    }
    if (parsed.target.empty() ||
        std::any_of(parsed.target.begin(), parsed.target.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
        return fail(400, "malformed request target");
    }
    if (!is_protocol(parsed.protocol)) {
        return fail(400, "malformed protocol version");
    }
    if (!supported_protocol(parsed.protocol)) {
        return fail(505, "protocol version not supported");
    }

    std::size_t content_length = 0;
    bool has_length = false;
    while (!head.empty()) {
        const std::string_view line = take_line(head);
        if (line.empty()) {
            continue;
        }
        if (line.front() == ' ' || line.front() == '\t') {
            return fail(400, "folded header line");
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return fail(400, "header line without a colon");
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim_ows(line.substr(colon + 1));
        // The name is deliberately not trimmed: in "Host : x" it is "Host " with a space, which is
        // no token character, so the line is refused.
        if (!is_token(name)) {
            return fail(400, "malformed header name");
        }
        if (std::any_of(value.begin(), value.end(), [](char c) {
                return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
            })) {
            return fail(400, "control character in a header value");
        }
        // Tested before the append, so with the default limit the 100th header is accepted and the
        // 101st refused.
        if (parsed.headers.size() >= _limits.max_headers) {
            return fail(431, "too many headers");
        }
        // Only Content-Length delimits a body here; ignoring a transfer coding would leave its
        // chunks in the buffer to be read as the next request.
        if (iequals(name, "Transfer-Encoding")) {
            return fail(501, "transfer codings are not supported");
        }
        if (iequals(name, "Content-Length")) {
            std::size_t length = 0;
            // from_chars accepts neither a sign nor leading blanks and stops at the first
            // non-digit, so "12x" leaves `end` short of the value's end and gets 400. A number too
            // big for size_t is reported as an oversized body instead.
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), length);
            if (error == std::errc::result_out_of_range) {
                return fail(413, "request body too large");
            }
            if (value.empty() || error != std::errc{} || end != value.data() + value.size()) {
                return fail(400, "malformed Content-Length");
            }
            // Repeated headers with equal lengths pass; differing ones would leave the end of the
            // body ambiguous.
            if (has_length && length != content_length) {
                return fail(400, "conflicting Content-Length headers");
            }
            has_length = true;
            content_length = length;
        }
        parsed.headers.emplace_back(name, value);
    }
    if (content_length > _limits.max_body) {
        return fail(413, "request body too large");
    }
    _body_size = content_length;
    const std::string* expect = parsed.header("Expect");
    _continue_pending = expect && iequals(trim_ows(*expect), "100-continue") && content_length > 0;
    _request = std::move(parsed);
    return State::complete;
}

}  // namespace standin
