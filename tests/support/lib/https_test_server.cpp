/*
 * Serves scripted HTTP/1.1 replies over TLS or in the clear, one request per connection. A single
 * io thread accepts sockets and runs a Session for each, which reads head and body, has
 * Impl::dispatch record the request and choose the reply, and then writes it and closes. Tests set
 * routes and read the recorded requests from their own threads, under the mutex in Impl. A Session
 * has no owner but the handlers pending on it, so it goes away when no step is left.
 */
#include "support/lib/https_test_server.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace quarvel::testkit {
namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// Header names compare without regard to case. The casts matter because tolower is undefined for
// negative char values.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string format_reply(const ScriptedReply& reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    bool has_type = false;
    for (const auto& [name, value] : reply.headers) {
        has_type = has_type || same_name(name, "Content-Type");
        out += name + ": " + value + "\r\n";
    }
    // A scripted Content-Type wins; a body without one is labelled as JSON, and an empty body gets
    // no type.
    if (!has_type && !reply.body.empty()) {
        out += "Content-Type: application/json\r\n";
    }
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    // Matches the Session, which closes the connection after one reply.
    out += "Connection: close\r\n\r\n";
    return out + reply.body;
}

// Parses "METHOD TARGET VERSION" and the header lines; the body length from Content-Length.
RecordedRequest parse_head(std::string_view head, size_t& content_length) {
    RecordedRequest request;
    content_length = 0;
    size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    // In "POST /login HTTP/1.1" the blanks are at 4 and 11, so the method is "POST" and the target
    // the 6 characters from 5, "/login".
    size_t blank = first.find(' ');
    size_t second = first.find(' ', blank + 1);
    request.method = std::string(first.substr(0, blank));
    request.target = std::string(first.substr(blank + 1, second - blank - 1));
    while (line_end != std::string_view::npos) {
        size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string_view line = head.substr(start, line_end - start);
        size_t colon = line.find(':');
        // The empty line that ends the head lands here too; the next search then finds no line end
        // and the loop stops.
        if (line.empty() || colon == std::string_view::npos) {
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        // This is the only body framing understood: without the header the length stays 0 and the
        // body counts as empty.
        if (same_name(line.substr(0, colon), "Content-Length")) {
            content_length = std::stoul(std::string(value));
        }
    }
    return request;
}

}  // namespace

void use_self_signed_certificate(asio::ssl::context& context) {
    // A new key and certificate are made on every call. The smart pointers may free theirs at the
    // end, because the TLS context takes its own references.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) {
        throw std::runtime_error("test server: key or certificate creation failed");
    }
    // Versions count from zero in the certificate, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago until a day ahead, so a small step back of the clock does not make it
    // invalid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("box.invalid"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs. The name pointer
    // belongs to the certificate and must not be freed.
    X509_set_issuer_name(cert.get(), name);
    // Signing comes after all the fields are set, because the signature covers them.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0 ||
        SSL_CTX_use_certificate(context.native_handle(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.native_handle(), key.get()) != 1) {
        throw std::runtime_error("test server: certificate set-up failed");
    }
}

// Returns a copy of the first match; later headers of the same name are not seen.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

ScriptedReply ScriptedReply::text(std::string body, int status, std::string reason) {
    ScriptedReply reply;
    reply.status = status;
    reply.reason = std::move(reason);
    reply.headers.emplace_back("Content-Type", "text/plain");
    reply.body = std::move(body);
    return reply;
}

ScriptedReply ScriptedReply::json(const nlohmann::json& body, int status, std::string reason) {
    ScriptedReply reply;
    reply.status = status;
    reply.reason = std::move(reason);
    reply.headers.emplace_back("Content-Type", "application/json");
    reply.body = body.dump();
    return reply;
}

ScriptedReply ScriptedReply::error(int status, std::string reason) {
    // The reason doubles as the body. It is copied both times, since the arguments are evaluated
    // in no fixed order and a move could empty the other one.
    return text(reason, status, reason);
}

// There is no body, so the reply goes out with Content-Length 0 and no Content-Type.
ScriptedReply ScriptedReply::redirect(std::string location, int status, std::string reason) {
    ScriptedReply reply;
    reply.status = status;
    reply.reason = std::move(reason);
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

// Shared by the io thread and the test's threads. The mutex guards the routes, the fallback, the
// requests and stall_handshakes; plain and address are set before the io thread starts and only
// read afterwards.
struct HttpsTestServer::Impl {
    // Declared in the order of need: the TLS context outlives the sessions that the
    // io_context's pending handlers own.
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable recorded;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    Handler fallback = [](const RecordedRequest&) {
        return ScriptedReply::error(404, "Not Found");
    };
    std::vector<RecordedRequest> requests;
    bool stall_handshakes = false;
    bool plain = false;  // HTTP in the clear
    std::string address;
    // Connections kept open on purpose (stalled handshakes and replies); io thread only.
    std::vector<std::shared_ptr<void>> held;

    // Tries the whole target first, then the path alone: "/a?x=1" falls back to a route for "/a".
    // The handler is returned as a copy, so it stays valid if a test replaces the route meanwhile.
    Handler handler_for(const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        auto found = routes.find({request.method, request.target});
        if (found == routes.end()) {
            std::string path = request.target.substr(0, request.target.find('?'));
            found = routes.find({request.method, path});
        }
        return found != routes.end() ? found->second : fallback;
    }

    ScriptedReply dispatch(const RecordedRequest& request) {
        {
            std::lock_guard lock(mutex);
            // Recorded before the handler runs, so wait_for_requests can return while the reply is
            // still to come, or when it never comes.
            requests.push_back(request);
        }
        recorded.notify_all();
        // The handler runs without the mutex, so it may itself call on() or requests(), which lock
        // it.
        return handler_for(request)(request);
    }

    void accept();
};

namespace {

// A connection over TLS (`Stream` TlsStream) or in the clear (tcp::socket).
template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    static constexpr bool TLS = std::is_same_v<Stream, TlsStream>;

    Session(tcp::socket socket, asio::ssl::context& tls, HttpsTestServer::Impl& server)
        : stream_(make_stream(std::move(socket), tls)), server_(server) {}

    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // object.
    void start() {
        if constexpr (TLS) {
            stream_.async_handshake(
                asio::ssl::stream_base::server,
                [self = this->shared_from_this()](const asio::error_code& error) {
                    // After a failed handshake nothing holds the session any longer, so it is
                    // destroyed and its socket closed.
                    if (!error) {
                        self->read_head();
                    }
                });
        } else {
            read_head();
        }
    }

private:
    void read_head() {
        // The read may bring in more than the head. head_size counts up to and including the blank
        // line, and the rest in the buffer is the start of the body.
        asio::async_read_until(
            stream_, buffer_, "\r\n\r\n",
            [self = this->shared_from_this()](const asio::error_code& error, size_t head_size) {
                if (!error) {
                    self->on_head(head_size);
                }
            });
    }

    void on_head(size_t head_size) {
        std::string head(asio::buffers_begin(buffer_.data()),
                         asio::buffers_begin(buffer_.data()) + static_cast<long>(head_size));
        buffer_.consume(head_size);
        size_t content_length = 0;
        request_ = parse_head(head, content_length);
        // The body may have arrived with the head. Without this test the unsigned subtraction
        // below could wrap; with 30 of 100 bytes present it asks for the other 70.
        if (buffer_.size() >= content_length) {
            on_body(content_length);
            return;
        }
        asio::async_read(stream_, buffer_, asio::transfer_exactly(content_length - buffer_.size()),
                         [self = this->shared_from_this(), content_length](
                             const asio::error_code& error, size_t) {
                             if (!error) {
                                 self->on_body(content_length);
                             }
                         });
    }

    void on_body(size_t content_length) {
        request_.body.assign(
            asio::buffers_begin(buffer_.data()),
            asio::buffers_begin(buffer_.data()) + static_cast<long>(content_length));
        buffer_.consume(content_length);
        ScriptedReply reply = server_.dispatch(request_);
        switch (reply.kind) {
            case ScriptedReply::Kind::Stall:
                // Held here, the session keeps its socket open without an answer. Otherwise the
                // last reference would go when this handler returns, closing the connection.
                server_.held.push_back(this->shared_from_this());
                return;
            case ScriptedReply::Kind::Close: {
                asio::error_code ignored;
                // Closes the socket beneath TLS, so the client sees the connection cut with no
                // reply and no TLS goodbye.
                stream_.lowest_layer().close(ignored);
                return;
            }
            case ScriptedReply::Kind::Answer:
                // A member, not a local, because asio::buffer only points at the text, which must
                // last until the write completes.
                out_ = format_reply(reply);
                asio::async_write(stream_, asio::buffer(out_),
                                  [self = this->shared_from_this()](const asio::error_code&,
                                                                    size_t) { self->finish(); });
        }
    }

    void finish() {
        if constexpr (TLS) {
            // Sends the TLS closing message, so the client can tell a complete reply from a cut
            // one. The socket is closed whatever the outcome.
            stream_.async_shutdown([self = this->shared_from_this()](const asio::error_code&) {
                asio::error_code ignored;
                self->stream_.lowest_layer().close(ignored);
            });
        } else {
            asio::error_code ignored;
            stream_.shutdown(tcp::socket::shutdown_send, ignored);
            stream_.close(ignored);
        }
    }

    static Stream make_stream(tcp::socket socket, asio::ssl::context& tls) {
        if constexpr (TLS) {
            return Stream(std::move(socket), tls);
        } else {
            return socket;
        }
    }

    Stream stream_;
    HttpsTestServer::Impl& server_;
    asio::streambuf buffer_;
    RecordedRequest request_;
    std::string out_;
};

}  // namespace

// Takes one connection and then calls itself for the next. An error ends the chain, and no further
// connection is accepted.
void HttpsTestServer::Impl::accept() {
    acceptor.async_accept([this](const asio::error_code& error, tcp::socket socket) {
        if (error) {
            return;
        }
        bool stall;
        {
            std::lock_guard lock(mutex);
            stall = stall_handshakes;
        }
        // The flag is read per connection, so changing it affects later ones only. A stalled
        // client is connected, but its handshake gets no answer.
        if (stall) {
            held.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        } else if (plain) {
            std::make_shared<Session<tcp::socket>>(std::move(socket), tls, *this)->start();
        } else {
            std::make_shared<Session<TlsStream>>(std::move(socket), tls, *this)->start();
        }
        accept();
    });
}

HttpsTestServer::HttpsTestServer() : HttpsTestServer(Listener{}) {}

HttpsTestServer::HttpsTestServer(Listener listener) : impl_(std::make_unique<Impl>()) {
    use_self_signed_certificate(impl_->tls);
    impl_->plain = !listener.tls;
    impl_->address = listener.address;
    // Port 0 lets the system pick a free port, so servers can run side by side; port() reads the
    // number back.
    tcp::endpoint endpoint(asio::ip::make_address(listener.address), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Queued before the thread starts, because io.run() returns at once when it has no work.
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpsTestServer::~HttpsTestServer() {
    impl_->io.stop();
    // Only after the join may this thread touch held, which belongs to the io thread. The
    // io_context that its sockets need still exists at that point.
    impl_->thread.join();
    impl_->held.clear();
}

int HttpsTestServer::port() const {
    return impl_->acceptor.local_endpoint().port();
}

std::string HttpsTestServer::url(std::string_view target) const {
    return (impl_->plain ? "http://" : "https://") + impl_->address + ":" + std::to_string(port()) +
           std::string(target);
}

void HttpsTestServer::on(const std::string& method, const std::string& target,
                         ScriptedReply reply) {
    on(method, target, [reply](const RecordedRequest&) { return reply; });
}

void HttpsTestServer::on(const std::string& method, const std::string& target, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // Replaces an earlier route for the same method and target.
    impl_->routes[{method, target}] = std::move(handler);
}

void HttpsTestServer::on(const std::string& method, const std::string& target,
                         std::vector<ScriptedReply> replies) {
    if (replies.empty()) {
        throw std::invalid_argument("test server: a route needs at least one reply");
    }
    // Shared because handler_for copies the handler for each request; a counter held by value
    // would start at 0 every time. Only the io thread changes it, so it needs no lock.
    auto next = std::make_shared<size_t>(0);
    on(method, target, [replies = std::move(replies), next](const RecordedRequest&) {
        // Stays at the last reply once the list is used up: two replies give the indexes 0, 1, 1
        // and so on.
        size_t index = std::min(*next, replies.size() - 1);
        ++*next;
        return replies[index];
    });
}

void HttpsTestServer::otherwise(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(handler);
}

void HttpsTestServer::stall_handshakes(bool stall) {
    std::lock_guard lock(impl_->mutex);
    impl_->stall_handshakes = stall;
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

bool HttpsTestServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Counts all requests since the server started, not since this call, so a number already
    // reached returns true at once. The result is false if the time runs out first.
    return impl_->recorded.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace quarvel::testkit
