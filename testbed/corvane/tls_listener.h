// The server's one TLS port. Each connection is a coroutine that reads requests with its own
// parser and hands each whole request to the handler of its protocol: the REST API for HTTP/1.x,
// the stream handler for RTSP (both arrive over the same port). Keep-alive, bounded waits for the
// handshake, for a request and for an idle connection, and a cap on open connections.
#pragma once

#include "http_request_parser.h"
#include "http_response.h"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

namespace standin {

struct ListenerTimeouts {
    std::chrono::milliseconds handshake{10'000};
    std::chrono::milliseconds request{30'000};  // from the first byte of a request to its end
    std::chrono::milliseconds idle{60'000};     // between requests of a kept connection
};

// A TLS 1.2+ server context with the certificate chain and the private key of the two PEM files.
// Throws std::system_error when either cannot be loaded.
asio::ssl::context make_tls_context(const std::filesystem::path& cert_file,
                                    const std::filesystem::path& key_file);

class TlsListener {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    static constexpr std::size_t MAX_CONNECTIONS = 512;
    // How long a stalled reply (a fault switch) keeps its connection at most.
    static constexpr std::chrono::minutes STALL_LIMIT{10};

    TlsListener(asio::io_context& io, asio::ssl::context& tls, Handler http, Handler rtsp,
                ListenerTimeouts timeouts = {});
    ~TlsListener();

    // Binds every address of the box on `port` (0: any free port) and starts accepting. Throws
    // std::system_error when the port cannot be bound.
    void start(unsigned short port);
    unsigned short port() const;

    // Closes the port and every open connection.
    void stop();

private:
    struct Connection;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
    asio::awaitable<void> watch(std::shared_ptr<Connection> connection);
    HttpResponse respond(const HttpRequest& request);
    asio::awaitable<void> hold_without_reply(Connection& connection);

    asio::io_context& _io;
    asio::ssl::context& _tls;
    Handler _http;
    Handler _rtsp;
    ListenerTimeouts _timeouts;
    asio::ip::tcp::acceptor _acceptor;
    std::set<Connection*> _connections;
};

}  // namespace standin
