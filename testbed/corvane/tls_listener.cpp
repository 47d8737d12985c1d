/*
 * Serves HTTP and RTSP over a single TLS port. accept_loop() starts two coroutines for each
 * accepted connection: serve() does the handshake, reads the first line and either hands the
 * stream to the RTSP handler or loops over HTTP requests, while watch() enforces the deadline that
 * serve() keeps moving. Both share a Connection, whose done flag tells watch() to end.
 * _connections holds plain pointers to the connections being served, so that stop() can close them
 * and the cap can count them.
 */
#include "tls_listener.h"

#include "log.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>

namespace standin {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t MAX_FIRST_LINE = 8192;

// Whether the first request line among `received` (empty lines before it are skipped) is RTSP's.
bool is_rtsp_line(std::string_view received) {
    while (!received.empty() && (received.front() == '\r' || received.front() == '\n')) {
        received.remove_prefix(1);
    }
    // With no newline find() gives npos and the whole text counts as the line, which happens when
    // the first line is too long.
    std::string_view line = received.substr(0, received.find('\n'));
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    const auto space = line.rfind(' ');
    return space != std::string_view::npos && line.substr(space + 1).starts_with("RTSP/");
}

}  // namespace

// State of one connection, owned jointly by its serve() and watch() coroutines and freed when both
// have ended. The deadline starts at the maximum, so watch() does nothing until serve() sets a
// real one.
struct TlsListener::Connection {
    Connection(tcp::socket socket, asio::ssl::context& tls)
        : stream(std::move(socket), tls), watchdog(stream.get_executor()) {}

    void close() {
        // Closes the TCP socket directly, without a TLS goodbye, so it never waits for the peer.
        // Pending operations then fail, and the cancel wakes watch().
        std::error_code ignored;
        stream.lowest_layer().close(ignored);
        watchdog.cancel();
    }

    // Must stay declared before watchdog, whose initializer takes the executor from it.
    asio::ssl::stream<tcp::socket> stream;
    asio::steady_timer watchdog;
    Clock::time_point deadline = Clock::time_point::max();
    bool done = false;
};

asio::ssl::context make_tls_context(const std::filesystem::path& cert_file,
                                    const std::filesystem::path& key_file) {
    asio::ssl::context tls(asio::ssl::context::tls_server);
    // tls_server negotiates the version, so the older protocols have to be switched off one by
    // one, leaving TLS 1.2 and up.
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    // The PEM file must hold the server's own certificate first, followed by any intermediate
    // ones.
    tls.use_certificate_chain_file(cert_file.string());
    tls.use_private_key_file(key_file.string(), asio::ssl::context::pem);
    return tls;
}

TlsListener::TlsListener(asio::io_context& io, asio::ssl::context& tls, Handler http,
                         RtspHandler rtsp, ListenerTimeouts timeouts)
    : _io(io),
      _tls(tls),
      _http(std::move(http)),
      _rtsp(std::move(rtsp)),
      _timeouts(timeouts),
      _acceptor(io) {}

TlsListener::~TlsListener() {
    stop();
}

void TlsListener::start(unsigned short port) {
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    _acceptor.open(endpoint.protocol());
    // Has to be set before bind(); it lets a restarted server take the port again while old
    // connections linger in TIME_WAIT.
    _acceptor.set_option(tcp::acceptor::reuse_address(true));
    _acceptor.bind(endpoint);
    _acceptor.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(_io, accept_loop(), asio::detached);
}

unsigned short TlsListener::port() const {
    // Asks the socket, so after start(0) it gives the port the system picked. It throws when the
    // acceptor is not open.
    return _acceptor.local_endpoint().port();
}

void TlsListener::stop() {
    std::error_code ignored;
    _acceptor.close(ignored);
    // close() only makes pending operations fail; the entries are erased later, when each serve()
    // resumes, so the set does not change during this loop.
    for (Connection* connection : _connections) {
        connection->close();
    }
}

asio::awaitable<void> TlsListener::accept_loop() {
    while (_acceptor.is_open()) {
        std::error_code error;
        tcp::socket socket(_io);
        co_await _acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            // The ordinary end: stop() closed the acceptor while the accept was pending.
            if (error == asio::error::operation_aborted || !_acceptor.is_open()) {
                co_return;
            }
            log_line("accept failed: " + error.message());
            continue;  // EMFILE and the like: keep serving the connections we have
        }
        // An excess connection is accepted and dropped before any TLS work. RTSP connections count
        // too, since they keep their entry until their handler returns.
        if (_connections.size() >= MAX_CONNECTIONS) {
            socket.close(error);
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket), _tls);
        asio::co_spawn(_io, serve(connection), asio::detached);
        asio::co_spawn(_io, watch(connection), asio::detached);
    }
}

// Closes the connection when its current deadline passes; a closed socket ends every pending
// read, write or handshake of the connection with an error.
asio::awaitable<void> TlsListener::watch(std::shared_ptr<Connection> connection) {
    while (!connection->done) {
        connection->watchdog.expires_at(connection->deadline);
        std::error_code error;
        co_await connection->watchdog.async_wait(asio::redirect_error(asio::use_awaitable, error));
        // Tested before the deadline because serve() sets done and then cancels the timer to end
        // this coroutine.
        if (connection->done) {
            co_return;
        }
        // An earlier wake-up only means that the deadline moved; the loop then waits for the new
        // one.
        if (Clock::now() >= connection->deadline) {
            connection->close();
            co_return;
        }
    }
}

// A stalled reply: the connection stays open, and whatever the peer sends is read and dropped,
// until the peer closes it or the server stops (bounded by a long deadline all the same).
asio::awaitable<void> TlsListener::hold_without_reply(Connection& connection) {
    connection.deadline = Clock::now() + STALL_LIMIT;
    connection.watchdog.cancel();
    std::array<char, 4096> buffer{};
    // Left only by an exception: a read fails when the peer closes, the deadline passes or stop()
    // runs, and the catch in serve() cleans up.
    while (true) {
        co_await connection.stream.async_read_some(asio::buffer(buffer), asio::use_awaitable);
    }
}

// Turns a handler's exception into a 500 reply. Without this, a std::system_error from the handler
// would look like a lost peer to serve() and close the connection unanswered. The handler runs as
// a plain call, so the thread does nothing else until it returns.
HttpResponse TlsListener::respond(const HttpRequest& request) {
    try {
        return _http(request);
    } catch (const std::exception& e) {
        log_line(std::string("request failed: ") + e.what());
        return HttpResponse::error(500, "internal error");
    }
}

// Reads until the first request line is complete (or too long to be one: the parser refuses it).
asio::awaitable<std::string> TlsListener::read_first_line(Connection& connection) {
    std::string received;
    std::array<char, 4096> buffer{};
    while (true) {
        // Skips leading line breaks, so "\r\n\r\nGET / HTTP/1.1\r\n" counts as complete at the
        // newline after "1.1", not at the first one. The text returned may hold more than the
        // line, even a whole request.
        const auto begin = received.find_first_not_of("\r\n");
        if ((begin != std::string::npos && received.find('\n', begin) != std::string::npos) ||
            received.size() > MAX_FIRST_LINE) {
            co_return received;
        }
        const std::size_t n =
            co_await connection.stream.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        // True only for the first bytes: the idle limit gives way to the request limit, which
        // later reads do not extend.
        if (received.empty()) {
            connection.deadline = Clock::now() + _timeouts.request;
            connection.watchdog.cancel();
        }
        received.append(buffer.data(), n);
    }
}

asio::awaitable<void> TlsListener::serve(std::shared_ptr<Connection> connection) {
    // A plain pointer, valid because this coroutine holds the shared_ptr; every way out must erase
    // it.
    _connections.insert(connection.get());
    auto& stream = connection->stream;
    // Captures this coroutine's variables by reference, so the copy given to the RTSP handler must
    // not be called once that handler has finished.
    auto set_deadline = [&](std::chrono::milliseconds from_now) {
        connection->deadline = Clock::now() + from_now;
        connection->watchdog.cancel();  // the watchdog picks the new deadline up
    };
    try {
        set_deadline(_timeouts.handshake);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        set_deadline(_timeouts.idle);
        std::string received = co_await read_first_line(*connection);
        if (is_rtsp_line(received)) {
            // A named link: a temporary in a co_await expression is destroyed twice by g++ 12.
            RtspLink link{stream, std::move(received), set_deadline};
            co_await _rtsp(std::move(link));
            // Repeats the clean-up at the end of the function, which co_return skips.
            connection->done = true;
            connection->close();
            _connections.erase(connection.get());
            co_return;
        }
        HttpRequestParser parser;
        // The bytes read to tell the protocols apart belong to the first request and must reach
        // the parser before anything else is read.
        parser.feed(received);
        std::array<char, 16 * 1024> buffer{};
        bool waiting_for_first_byte = true;
        while (true) {
            HttpRequest request;
            const auto state = parser.next(request);
            if (state == HttpRequestParser::State::incomplete) {
                // Has to come before the next read: a client that sent "Expect: 100-continue" may
                // hold its body back until it sees this.
                if (parser.take_continue_request()) {
                    static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
                    co_await asio::async_write(stream, asio::buffer(interim), asio::use_awaitable);
                }
                // Covers bytes that were in the parser before this read, such as those from
                // read_first_line().
                if (waiting_for_first_byte && parser.has_buffered_bytes()) {
                    waiting_for_first_byte = false;
                    set_deadline(_timeouts.request);
                }
                const std::size_t n =
                    co_await stream.async_read_some(asio::buffer(buffer), asio::use_awaitable);
                parser.feed(std::string_view(buffer.data(), n));
                // The request deadline starts at the first byte only, so a request sent in small
                // pieces still has to be complete within the one limit.
                if (waiting_for_first_byte) {
                    waiting_for_first_byte = false;
                    set_deadline(_timeouts.request);
                }
                continue;
            }
            // After a parse error the start of the next request is unknown, so the connection ends
            // after the reply. No request is available to take the protocol from, hence the fixed
            // "HTTP/1.1".
            if (state == HttpRequestParser::State::failed) {
                const HttpResponse response =
                    HttpResponse::error(parser.error_status(), parser.error_reason());
                log_line("refused request: " + parser.error_reason());
                const std::string bytes = serialize_response(response, "HTTP/1.1", false);
                co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
                break;
            }
            const bool keep_alive = request.keep_alive();
            const HttpResponse response = respond(request);
            if (response.stall) {
                co_await hold_without_reply(*connection);
                break;
            }
            const std::string bytes = serialize_response(response, request.protocol, keep_alive,
                                                         request.method == "HEAD");
            // Still under the request's deadline, so a peer that does not read its reply cannot
            // hold the connection for long.
            co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
            if (!keep_alive) {
                break;
            }
            // A client may send its next request without waiting for the reply. If part of it is
            // already buffered, the request limit (30 seconds by default) applies at once instead
            // of the idle limit of 60.
            waiting_for_first_byte = !parser.has_buffered_bytes();
            set_deadline(waiting_for_first_byte ? _timeouts.idle : _timeouts.request);
        }
        // Bounds the TLS goodbye, which otherwise waits for the peer's answer.
        set_deadline(std::chrono::milliseconds(2000));
        std::error_code ignored;
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    } catch (const std::system_error&) {
        // The peer went away, broke TLS or took too long: nothing to answer.
    }
    // Reached after a normal end and after a caught error alike. done must be set before close()
    // wakes watch(), so that it ends instead of waiting again.
    connection->done = true;
    connection->close();
    _connections.erase(connection.get());
}

}  // namespace standin
