#pragma once
// A small HTTPS server on 127.0.0.1 for the tests of the API client, and a fake server for
// every later test that needs one: scripted replies by method and target, every request
// recorded. It presents a self-signed certificate made at start, for a name that is not
// the address it listens on. Handlers run on the server's one thread: keep them short.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace asio::ssl {
class context;
}

namespace quarvel::testkit {

// A fresh key and a self-signed certificate for a name that is not 127.0.0.1, so that only a
// client that verifies neither chain nor host name gets through.
void use_self_signed_certificate(asio::ssl::context& context);

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    nlohmann::json json_body() const { return nlohmann::json::parse(body); }
};

struct ScriptedReply {
    enum class Kind {
        Answer,  // the status line, headers and body below
        Stall,   // read the request, never answer, keep the connection open
        Close,   // read the request, close the connection without an answer
    };
    Kind kind = Kind::Answer;
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    static ScriptedReply text(std::string body, int status = 200, std::string reason = "OK");
    static ScriptedReply json(const nlohmann::json& body, int status = 200,
                              std::string reason = "OK");
    static ScriptedReply error(int status, std::string reason);
    static ScriptedReply redirect(std::string location, int status = 302,
                                  std::string reason = "Found");
    static ScriptedReply stall() { return of_kind(Kind::Stall); }
    static ScriptedReply close() { return of_kind(Kind::Close); }

private:
    static ScriptedReply of_kind(Kind kind) {
        ScriptedReply reply;
        reply.kind = kind;
        return reply;
    }
};

class HttpsTestServer {
public:
    using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

    // Where it listens, and whether over TLS: a server in the clear, or on another loopback
    // address, is a place that a request must never be redirected to.
    struct Listener {
        std::string address = "127.0.0.1";
        bool tls = true;
    };

    // Listens on 127.0.0.1 at a free port and serves at once.
    HttpsTestServer();
    // Listens as `listener` says, at a free port.
    explicit HttpsTestServer(Listener listener);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    int port() const;
    // "https://127.0.0.1:{port}" (its scheme and address) followed by `target` ("/api/ping").
    std::string url(std::string_view target) const;

    // The reply to a method and target. The target matches as sent, or, when no route has
    // the whole target, by its path without the query. A later route replaces an earlier.
    void on(const std::string& method, const std::string& target, ScriptedReply reply);
    void on(const std::string& method, const std::string& target, Handler handler);
    // Successive requests get successive replies; the last one repeats.
    void on(const std::string& method, const std::string& target,
            std::vector<ScriptedReply> replies);
    // Requests without a route; by default 404 Not Found.
    void otherwise(Handler handler);

    // Accept connections but never answer the TLS handshake (a box that hangs early).
    void stall_handshakes(bool stall);

    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests were recorded; false on timeout.
    bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;

    struct Impl;  // the server's inside, shared with its connections

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarvel::testkit
