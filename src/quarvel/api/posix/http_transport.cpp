#include "quarvel/api/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "quarvel/api/redirect_policy.h"
#include "quarvel/core/interruption.h"

namespace quarvel {
namespace {

// How long one wait for socket activity may last before the loop looks around again; the
// interruption descriptor and curl's own timers end it earlier.
constexpr int POLL_SLICE_MS = 5000;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("Unable to initialize libcurl");
        }
    });
}

void check_setup(CURLcode code) {
    if (code != CURLE_OK) {
        throw std::runtime_error(std::string("Unable to set up an HTTPS request: ") +
                                 curl_easy_strerror(code));
    }
}

void check_multi(CURLMcode code) {
    if (code != CURLM_OK) {
        throw std::runtime_error(std::string("HTTPS transfer failed: ") +
                                 curl_multi_strerror(code));
    }
}

struct Transfer {
    size_t max_body_bytes = MAX_HTTP_BODY_BYTES;
    HttpClient::Reply reply;
    bool out_of_memory = false;
    bool body_too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (size * count > transfer->max_body_bytes - transfer->reply.body.size()) {
        transfer->body_too_large = true;
        return 0;
    }
    try {
        transfer->reply.body.append(data, size * count);
    } catch (...) {
        transfer->out_of_memory = true;
        return 0;  // makes curl end the transfer with a write error
    }
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // Every reply of a redirect chain starts with its status line; the last one counts.
    if (line.starts_with("HTTP/")) {
        try {
            transfer->reply.reason = _reason_phrase(line);
        } catch (...) {
            transfer->out_of_memory = true;
            return 0;
        }
        transfer->reply.body.clear();
    }
    return size * count;
}

HeaderList make_header_list(const HttpRequest& request) {
    HeaderList list;
    auto append = [&list](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown) {
            throw std::bad_alloc();
        }
        // The grown list starts with the old one: own it once.
        static_cast<void>(list.release());
        list.reset(grown);
    };
    for (const auto& [name, value] : request.headers) {
        append(name + ": " + value);
    }
    // No "Expect: 100-continue" round trip before a larger POST body.
    append("Expect:");
    return list;
}

bool whole_seconds(std::chrono::milliseconds limit) {
    return limit % std::chrono::seconds(1) == std::chrono::milliseconds(0);
}

// The stall limit where libcurl cannot take it, its unit being the second: ends a transfer
// that has moved no byte for the limit once the request is under way (the connect limit
// covers what comes before).
class StallWatch {
public:
    explicit StallWatch(std::chrono::milliseconds limit) : limit_(limit) {}

    // Looks at the transfer's progress; true once nothing has moved for the limit.
    bool stalled(CURL* easy) {
        curl_off_t pretransfer_us = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
        if (pretransfer_us == 0) {
            return false;
        }
        curl_off_t down = 0;
        curl_off_t up = 0;
        long headers = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headers);
        const curl_off_t moved = down + up + headers;
        const auto now = std::chrono::steady_clock::now();
        if (!since_ || moved != moved_) {
            since_ = now;
            moved_ = moved;
            return false;
        }
        return now - *since_ >= limit_;
    }

    // How long the transfer loop may wait before it looks again, at most `slice_ms`.
    int wait_ms(int slice_ms) const {
        if (!since_) {
            return slice_ms;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*since_ + limit_ -
                                                                 std::chrono::steady_clock::now());
        return static_cast<int>(
            std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, slice_ms));
    }

    void describe(char* error_buffer) const {
        std::snprintf(error_buffer, CURL_ERROR_SIZE,
                      "Operation too slow. Nothing transferred the last %lld ms",
                      static_cast<long long>(limit_.count()));
    }

private:
    std::chrono::milliseconds limit_;
    std::optional<std::chrono::steady_clock::time_point> since_;
    curl_off_t moved_ = 0;
};

void set_options(CURL* easy, const std::string& url, const HttpTimeouts& timeouts,
                 curl_slist* headers, Transfer& transfer, char* error_buffer) {
    check_setup(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
    check_setup(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    check_setup(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer));
    // HTTP/1.1 keeps the reason phrase that HTTP errors carry.
    check_setup(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1));
    check_setup(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http"));
    // Redirects are followed by perform(), which checks each target before anything is sent
    // there: libcurl would resend a POST body to any host that a 307 names.
    check_setup(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    // The box's certificate is self-signed and names no address of ours.
    check_setup(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L));
    check_setup(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L));
    // The box sits on the local network: a proxy of the host's environment is not for it.
    check_setup(curl_easy_setopt(easy, CURLOPT_NOPROXY, "*"));
    check_setup(curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L));
    check_setup(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                                 static_cast<long>(timeouts.connect.count())));
    if (whole_seconds(timeouts.stall)) {
        check_setup(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L));
        check_setup(curl_easy_setopt(
            easy, CURLOPT_LOW_SPEED_TIME,
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::seconds>(timeouts.stall).count())));
    }
    check_setup(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers));
    check_setup(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body));
    check_setup(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
    check_setup(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header));
    check_setup(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer));
}

// Runs the transfer on a multi handle so that the wait also watches the interruption
// descriptor: SIGINT/SIGTERM ends it at once, not at curl's next progress tick. A `stall`
// watch that fires ends it as libcurl's own stall check does, its words in `error_buffer`.
CURLcode run_interruptible(CURL* easy, StallWatch* stall, char* error_buffer) {
    Multi multi(curl_multi_init());
    if (!multi) {
        throw std::runtime_error("Unable to initialize an HTTPS transfer");
    }
    check_multi(curl_multi_add_handle(multi.get(), easy));
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi.get(), easy};
    for (;;) {
        interruption::check();
        int running = 0;
        check_multi(curl_multi_perform(multi.get(), &running));
        if (running == 0) {
            break;
        }
        if (stall && stall->stalled(easy)) {
            stall->describe(error_buffer);
            return CURLE_OPERATION_TIMEDOUT;
        }
        curl_waitfd wake{interruption::wake_handle(), CURL_WAIT_POLLIN, 0};
        const int wait_ms = stall ? stall->wait_ms(POLL_SLICE_MS) : POLL_SLICE_MS;
        check_multi(curl_multi_poll(multi.get(), &wake, 1, wait_ms, nullptr));
    }
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &pending)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
            return message->data.result;
        }
    }
    throw std::runtime_error("HTTPS transfer ended without a result");
}

// One request and its reply, without following a redirect.
struct Hop {
    HttpClient::Reply reply;
    std::optional<std::string> redirect;  // the absolute URL that a followed status names
};

HttpTransportError failure(const HttpRequest& request, const std::string& detail, CURLcode code,
                           bool request_sent, bool timed_out) {
    return HttpTransportError("HTTPS request to " + request.url + " failed: " + detail,
                              static_cast<int>(code), request_sent, timed_out);
}

Hop transfer_once(const std::string& url, const HttpRequest& request,
                  const std::string_view* post_body, const HttpTimeouts& timeouts,
                  size_t max_body_bytes) {
    Easy easy(curl_easy_init());
    if (!easy) {
        throw std::runtime_error("Unable to initialize an HTTPS request");
    }
    Transfer transfer;
    transfer.max_body_bytes = max_body_bytes;
    char error_buffer[CURL_ERROR_SIZE] = "";
    HeaderList headers = make_header_list(request);
    set_options(easy.get(), url, timeouts, headers.get(), transfer, error_buffer);
    if (post_body) {
        // Not copied: the body outlives the transfer.
        check_setup(curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                                     static_cast<curl_off_t>(post_body->size())));
        check_setup(curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, post_body->data()));
    }

    std::optional<StallWatch> stall;
    if (!whole_seconds(timeouts.stall)) {
        stall.emplace(timeouts.stall);
    }
    CURLcode result = run_interruptible(easy.get(), stall ? &*stall : nullptr, error_buffer);
    if (transfer.out_of_memory) {
        throw std::bad_alloc();
    }
    if (transfer.body_too_large) {
        throw failure(request,
                      "the reply body is larger than " +
                          std::to_string(max_body_bytes / (1024 * 1024)) + " MiB",
                      CURLE_WRITE_ERROR, true, false);
    }
    if (result != CURLE_OK) {
        long request_size = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_REQUEST_SIZE, &request_size);
        bool request_sent = request_size > 0 && result != CURLE_SEND_ERROR;
        std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(result);
        throw failure(request, detail, result, request_sent, result == CURLE_OPERATION_TIMEDOUT);
    }
    Hop hop;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &transfer.reply.code);
    hop.reply = std::move(transfer.reply);
    char* redirect = nullptr;
    if (is_followed_redirect(hop.reply.code) &&
        curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
        hop.redirect = redirect;
    }
    return hop;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    std::unique_ptr<char, decltype(&curl_free)> owned(text, curl_free);
    return std::string(owned.get());
}

// Read by libcurl's own URL parser, the one its transfers connect with.
std::optional<UrlOrigin> origin_of(const std::string& text) {
    Url url(curl_url());
    if (!url) {
        throw std::bad_alloc();
    }
    // Any scheme is read, so that a refused target can be named.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = url_part(url.get(), CURLUPART_SCHEME, 0);
    auto host = url_part(url.get(), CURLUPART_HOST, 0);
    auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) {
        return std::nullopt;
    }
    return UrlOrigin{*scheme, *host, std::strtol(port->c_str(), nullptr, 10)};
}

}  // namespace

HttpClient::HttpClient(HttpTimeouts timeouts, size_t max_body_bytes)
    : timeouts_(timeouts), max_body_bytes_(max_body_bytes) {
    global_init();
}

HttpClient::Reply HttpClient::perform(const HttpRequest& request,
                                      const std::string_view* post_body) const {
    const std::optional<UrlOrigin> origin = origin_of(request.url);
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
        Hop hop = transfer_once(url, request, post_body, timeouts_, max_body_bytes_);
        if (!hop.redirect) {
            return std::move(hop.reply);
        }
        if (redirects == MAX_REDIRECTS) {
            throw failure(request, too_many_redirects_detail(), CURLE_TOO_MANY_REDIRECTS, true,
                          false);
        }
        const std::optional<UrlOrigin> target = origin_of(*hop.redirect);
        if (!origin || !target || !redirect_allowed(*origin, *target)) {
            throw failure(request, refused_redirect_detail(target), CURLE_WEIRD_SERVER_REPLY, true,
                          false);
        }
        if (!redirect_keeps_method(hop.reply.code)) {
            post_body = nullptr;
        }
        url = std::move(*hop.redirect);
    }
}

}  // namespace quarvel
