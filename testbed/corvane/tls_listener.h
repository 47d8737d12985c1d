// The server's one TLS port. Each connection is a coroutine. Its first request line decides its
// protocol: HTTP/1.x requests are read with the connection's own parser and each whole request
// goes to the REST API's handler; an RTSP connection is handed to the stream server for good
// (both arrive over the same port). Keep-alive, bounded waits for the
// handshake, for a request and for an idle connection, and a cap on open connections.
#pragma once

#include "http_request_parser.h"
#include "http_response.h"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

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

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// An RTSP connection, handed over by the listener for its lifetime once its first request line
// says RTSP.
struct RtspLink {
    TlsStream& stream;
    std::string received;  // bytes read so far: the first request line at least
    // Moves the deadline at which the listener closes the connection.
    std::function<void(std::chrono::milliseconds)> set_deadline;
};

// A TLS 1.2+ server context with the certificate chain and the private key of the two PEM files.
// Throws std::system_error when either cannot be loaded.
asio::ssl::context make_tls_context(const std::filesystem::path& cert_file,
                                    const std::filesystem::path& key_file);

class TlsListener {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    using RtspHandler = std::function<asio::awaitable<void>(RtspLink)>;
    static constexpr std::size_t MAX_CONNECTIONS = 2048;
    // How long a stalled reply (a fault switch) keeps its connection at most.
    static constexpr std::chrono::minutes STALL_LIMIT{10};

    TlsListener(asio::io_context& io, asio::ssl::context& tls, Handler http, RtspHandler rtsp,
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
    asio::awaitable<std::string> read_first_line(Connection& connection);
    asio::awaitable<void> hold_without_reply(Connection& connection);

    asio::io_context& _io;
    asio::ssl::context& _tls;
    Handler _http;
    RtspHandler _rtsp;
    ListenerTimeouts _timeouts;
    asio::ip::tcp::acceptor _acceptor;
    std::set<Connection*> _connections;
};

}  // namespace standin
