#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quarvel/api/http_client.h"
#include "quarvel/api/redirect_policy.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/windows/wide_text.h"
#include "quarvel/core/windows/windows_error.h"

// WinHTTP in asynchronous mode: each step (send, reply headers, each piece of the body) is
// started, and its completion, signalled by WinHTTP's callback through an event, is waited on
// beside the interruption's wake handle with the step's own limit. So Ctrl+C ends a request at
// once, and every limit is the client's own rather than WinHTTP's, whose timeouts stay only
// as a backstop.
namespace quarvel {
namespace {

constexpr DWORD READ_CHUNK = 16 * 1024;

// What a request shares with the callback, which runs on WinHTTP's threads. It lives until
// WinHTTP closes the request handle (HANDLE_CLOSING), not until the request returns: a step
// cut short by a limit or an interruption may still end, and write into the buffer, later.
// (Wine 8 sends no HANDLE_CLOSING for a handle closed while a step is pending, so there each
// request cut short keeps its exchange, a few kilobytes, for the process's life.)
struct Exchange {
    HANDLE completed = nullptr;  // auto-reset: one completion per step
    // Set when the request went out and at each redirect: movement that is no completion.
    HANDLE progressed = nullptr;
    // Written by the callback before `completed` is set.
    DWORD status = 0;  // WINHTTP_CALLBACK_STATUS_* of the last completion
    DWORD error = 0;   // of a REQUEST_ERROR
    DWORD bytes_read = 0;
    std::atomic<bool> sent{false};
    // Kept here for the same reason as the buffer: WinHTTP may read them until the send ends.
    std::wstring headers;
    std::string post_body;
    std::vector<char> buffer = std::vector<char>(READ_CHUNK);

    Exchange()
        : completed(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          progressed(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
        if (completed == nullptr || progressed == nullptr) {
            DWORD failed = GetLastError();
            close();
            throw windows_error("CreateEvent", failed);
        }
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() { close(); }

private:
    void close() noexcept {
        for (HANDLE event : {completed, progressed}) {
            if (event != nullptr) {
                CloseHandle(event);
            }
        }
    }
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* exchange = reinterpret_cast<Exchange*>(context);
    if (exchange == nullptr) {
        return;  // the session's and the connection's handles carry no exchange
    }
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            delete exchange;  // the last notification of the request handle
            return;
        case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
            exchange->sent = true;
            SetEvent(exchange->progressed);
            return;
        case WINHTTP_CALLBACK_STATUS_REDIRECT:
            SetEvent(exchange->progressed);
            return;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            exchange->error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            exchange->bytes_read = length;
            break;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            break;
        default:
            return;
    }
    exchange->status = status;
    SetEvent(exchange->completed);
}

struct InternetHandleCloser {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetHandleCloser>;

std::string describe(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "Could not connect to the server";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "The connection to the server was reset or closed";
        case ERROR_WINHTTP_TIMEOUT:
            return "The operation timed out";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "Could not resolve the host name";
        case ERROR_WINHTTP_REDIRECT_FAILED:
            return "A redirect that cannot be followed";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "The server's reply could not be read";
        case ERROR_WINHTTP_SECURE_FAILURE:
            return "The TLS connection could not be set up";
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return "The URL is malformed";
        default:
            return windows_error_text(error);
    }
}

// A limit in milliseconds as WinHTTP takes it.
int winhttp_ms(std::chrono::milliseconds limit) {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 1, INT_MAX));
}

// Waits for the step under way to complete; false when nothing moved for the limit: the
// connect limit until the request has gone out (connecting, the TLS handshake, sending), the
// stall limit after. The request going out and each redirect start the limit anew.
bool await_step(Exchange& exchange, const HttpTimeouts& timeouts) {
    std::vector<WaitItem> items{wait_item(exchange.completed), wait_item(exchange.progressed)};
    for (;;) {
        const auto limit = exchange.sent ? timeouts.stall : timeouts.connect;
        if (poll_interruptible(items,
                               deadline_after(std::chrono::duration<double>(limit).count())) == 0) {
            return false;
        }
        if (is_ready(items[0])) {
            return true;
        }
    }
}

std::string query_text(HINTERNET request, DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
        return {};  // no such header, or an empty one
    }
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return {};
    }
    text.resize(size / sizeof(wchar_t));
    return narrow(text);
}

void set_option(HINTERNET handle, DWORD option, DWORD value, const char* what) {
    if (!WinHttpSetOption(handle, option, &value, sizeof value)) {
        throw windows_error(what);
    }
}

// The parts of a URL that WinHTTP's calls take.
struct Target {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path_and_query;
};

std::optional<Target> crack(const std::string& url) {
    std::wstring wide_url = wide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts) || parts.dwHostNameLength == 0 ||
        (parts.nScheme != INTERNET_SCHEME_HTTPS && parts.nScheme != INTERNET_SCHEME_HTTP)) {
        return std::nullopt;
    }
    Target target;
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    target.path_and_query.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.path_and_query.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.path_and_query.empty()) {
        target.path_and_query = L"/";
    }
    return target;
}

std::wstring header_lines(const HttpRequest& request) {
    std::wstring lines;
    for (const auto& [name, value] : request.headers) {
        lines += wide(name + ": " + value + "\r\n");
    }
    return lines;
}

UrlOrigin origin_of(const Target& target) {
    return {target.secure ? "https" : "http", narrow(target.host), target.port};
}

// A Location made absolute against the URL it answered: WinHTTP resolves none when it does
// not follow, and the result is read by the same parser (crack) that the next request uses.
std::string resolve_location(const Target& base_target, const std::string& location) {
    const size_t scheme_end = location.find("://");
    if (scheme_end != std::string::npos && location.find_first_of("/?#") > scheme_end) {
        return location;
    }
    const std::string scheme = base_target.secure ? "https:" : "http:";
    if (location.starts_with("//")) {
        return scheme + location;
    }
    const std::string origin =
        scheme + "//" + narrow(base_target.host) + ":" + std::to_string(base_target.port);
    if (location.starts_with("/")) {
        return origin + location;
    }
    std::string path = narrow(base_target.path_and_query);
    path.resize(std::min(path.find('?'), path.size()));
    if (location.starts_with("?")) {
        return origin + path + location;
    }
    path.resize(path.rfind('/') + 1);
    return origin + path + location;
}

using FailureOf = std::function<HttpTransportError(const std::string&, DWORD, bool, bool)>;

// What one request brought: the reply, or the Location of a redirect to follow.
struct Hop {
    HttpClient::Reply reply;
    std::optional<std::string> location;
};

// One request on the connection, redirects not followed. The request handle is closed on the
// way out; its exchange goes with WinHTTP's HANDLE_CLOSING.
Hop exchange_once(HINTERNET connection, const Target& target, const HttpRequest& request,
                  const std::string_view* post_body, const HttpTimeouts& timeouts,
                  size_t max_body_bytes, const FailureOf& failure) {
    auto owned_exchange = std::make_unique<Exchange>();
    InternetHandle handle(WinHttpOpenRequest(
        connection, post_body ? L"POST" : L"GET", target.path_and_query.c_str(), nullptr,
        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!handle) {
        throw windows_error("WinHttpOpenRequest");
    }
    HINTERNET http = handle.get();
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(owned_exchange.get());
    if (!WinHttpSetOption(http, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        throw windows_error("WinHttpSetOption");
    }
    // From here on the request handle's closing frees the exchange.
    Exchange& exchange = *owned_exchange.release();

    // The box's certificate is self-signed and names no address of ours.
    set_option(http, WINHTTP_OPTION_SECURITY_FLAGS,
               SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                   SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE,
               "WinHttpSetOption(security flags)");
    // perform() follows redirects itself, after checking where they lead: WinHTTP's own
    // policies would send a POST body to any host that a 307 names.
    set_option(http, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER,
               "WinHttpSetOption(redirect policy)");
    set_option(http, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_KEEP_ALIVE,
               "WinHttpSetOption(keep-alive)");

    exchange.headers = header_lines(request);
    if (post_body) {
        exchange.post_body.assign(*post_body);
    }
    const auto body_size = static_cast<DWORD>(exchange.post_body.size());
    if (!WinHttpSendRequest(
            http,
            exchange.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : exchange.headers.c_str(),
            static_cast<DWORD>(-1), post_body ? exchange.post_body.data() : WINHTTP_NO_REQUEST_DATA,
            body_size, body_size, context)) {
        DWORD error = GetLastError();
        throw failure(describe(error), error, false, false);
    }
    const auto step = [&] {
        if (!await_step(exchange, timeouts)) {
            if (!exchange.sent) {
                throw failure("Connection timed out after " +
                                  std::to_string(timeouts.connect.count()) + " milliseconds",
                              ERROR_WINHTTP_TIMEOUT, false, true);
            }
            throw failure("Operation too slow. Nothing transferred the last " +
                              std::to_string(timeouts.stall.count()) + " ms",
                          ERROR_WINHTTP_TIMEOUT, true, true);
        }
        if (exchange.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
            throw failure(describe(exchange.error), exchange.error, exchange.sent,
                          exchange.error == ERROR_WINHTTP_TIMEOUT);
        }
    };
    step();
    if (!WinHttpReceiveResponse(http, nullptr)) {
        DWORD error = GetLastError();
        throw failure(describe(error), error, true, false);
    }
    step();

    Hop hop;
    DWORD code = 0;
    DWORD code_size = sizeof code;
    if (!WinHttpQueryHeaders(http, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &code_size,
                             WINHTTP_NO_HEADER_INDEX)) {
        DWORD error = GetLastError();
        throw failure(describe(error), error, true, false);
    }
    hop.reply.code = static_cast<long>(code);
    hop.reply.reason = query_text(http, WINHTTP_QUERY_STATUS_TEXT);
    if (is_followed_redirect(hop.reply.code)) {
        std::string location = query_text(http, WINHTTP_QUERY_LOCATION);
        if (!location.empty()) {
            hop.location = std::move(location);
            return hop;  // its body is of no use
        }
    }

    for (;;) {
        if (!WinHttpReadData(http, exchange.buffer.data(), READ_CHUNK, nullptr)) {
            DWORD error = GetLastError();
            throw failure(describe(error), error, true, false);
        }
        step();
        if (exchange.bytes_read == 0) {
            break;
        }
        if (exchange.bytes_read > max_body_bytes - hop.reply.body.size()) {
            throw failure("the reply body is larger than " +
                              std::to_string(max_body_bytes / (1024 * 1024)) + " MiB",
                          ERROR_INSUFFICIENT_BUFFER, true, false);
        }
        hop.reply.body.append(exchange.buffer.data(), exchange.bytes_read);
    }
    return hop;
}

}  // namespace

HttpClient::HttpClient(HttpTimeouts timeouts, size_t max_body_bytes)
    : timeouts_(timeouts), max_body_bytes_(max_body_bytes) {}

HttpClient::Reply HttpClient::perform(const HttpRequest& request,
                                      const std::string_view* post_body) const {
    const FailureOf failure = [&request](const std::string& detail, DWORD code, bool sent,
                                         bool timed_out) {
        return HttpTransportError("HTTPS request to " + request.url + " failed: " + detail,
                                  static_cast<int>(code), sent, timed_out);
    };
    std::optional<Target> target = crack(request.url);
    if (!target) {
        throw failure("The URL is malformed", ERROR_WINHTTP_INVALID_URL, false, false);
    }

    // A session per request: nothing is pooled or shared between requests and threads.
    InternetHandle session(WinHttpOpen(L"quarvel", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                       WINHTTP_FLAG_ASYNC));
    if (!session) {
        throw windows_error("WinHttpOpen");
    }
    // A backstop only: the steps below wait with the client's own limits.
    const int connect_ms = winhttp_ms(timeouts_.connect);
    const int stall_ms = winhttp_ms(timeouts_.stall);
    if (!WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, stall_ms, stall_ms)) {
        throw windows_error("WinHttpSetTimeouts");
    }
    if (WinHttpSetStatusCallback(
            session.get(), on_status,
            WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_REDIRECT,
            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        throw windows_error("WinHttpSetStatusCallback");
    }
    // Every followed redirect stays on this host and port, so one connection handle serves them.
    InternetHandle connection(WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
    if (!connection) {
        throw windows_error("WinHttpConnect");
    }
    const UrlOrigin origin = origin_of(*target);
    for (int redirects = 0;; ++redirects) {
        Hop hop = exchange_once(connection.get(), *target, request, post_body, timeouts_,
                                max_body_bytes_, failure);
        if (!hop.location) {
            return std::move(hop.reply);
        }
        if (redirects == MAX_REDIRECTS) {
            throw failure(too_many_redirects_detail(), ERROR_WINHTTP_REDIRECT_FAILED, true, false);
        }
        std::optional<Target> next = crack(resolve_location(*target, *hop.location));
        if (!next || !redirect_allowed(origin, origin_of(*next))) {
            throw failure(
                refused_redirect_detail(next ? std::optional(origin_of(*next)) : std::nullopt),
                ERROR_WINHTTP_REDIRECT_FAILED, true, false);
        }
        if (!redirect_keeps_method(hop.reply.code)) {
            post_body = nullptr;
        }
        target = std::move(next);
    }
}

}  // namespace quarvel
