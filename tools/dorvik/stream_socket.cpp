/*
 * Gives a TCP socket and a TLS connection over it one interface, in which each operation ends in
 * an IoResult saying done, closed, failed or what to wait for. The order is connect,
 * finish_connect once writable, then for TLS start_tls and handshake until done, then read and
 * write. Whether _ssl is set decides between the plain and the TLS path. The TLS operations clear
 * the OpenSSL and socket errors beforehand, because _tls_result judges by both.
 */
#include "dorvik/stream_socket.h"

#include <openssl/err.h>
#ifndef _WIN32
#include <netinet/tcp.h>
#endif

#include <cerrno>

#include "common/system_error.h"

namespace dorvik {

namespace {

// Empties the OpenSSL error queue of this thread, oldest first, into one line joined by "; "; the
// result is empty when nothing was queued.
std::string _tls_errors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += text.empty() ? "" : "; ";
        text += line;
    }
    return text;
}

IoResult _failed(std::string error) {
    return {IoStatus::failed, 0, std::move(error)};
}

}  // namespace

TlsContext::TlsContext() : _context(SSL_CTX_new(TLS_client_method())) {
    if (_context == nullptr) {
        throw toolkit::SystemError("SSL_CTX_new", ENOMEM);
    }
    SSL_CTX_set_min_proto_version(_context, TLS1_2_VERSION);
    SSL_CTX_set_verify(_context, SSL_VERIFY_NONE, nullptr);
    // A server that goes without close_notify has closed the session all the same.
    SSL_CTX_set_options(_context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Buffers kept (not released when idle: a stream is never idle for long) and records read
    // ahead, so that a frame costs one receive call rather than two per record.
    SSL_CTX_set_mode(_context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_read_ahead(_context, 1);
}

TlsContext::~TlsContext() {
    SSL_CTX_free(_context);
}

IoResult StreamSocket::connect(const sockaddr_in& address) {
    // Drops any earlier connection, so the same object serves for reconnects.
    close();
    _fd = toolkit::open_socket(SOCK_STREAM);
    if (!_fd) {
        return _failed(std::string("socket: ") + toolkit::error_text(toolkit::last_socket_error()));
    }
    // Small requests go out at once instead of waiting for earlier data to be acknowledged.
    const int one = 1;
    ::setsockopt(_fd.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                 sizeof one);
    if (::connect(_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return {};
    }
    const int error = toolkit::last_socket_error();
    if (toolkit::connect_under_way(error)) {
        // Not a failure: the outcome is known when the socket turns writable, and finish_connect
        // then asks for it.
        return {IoStatus::want_write, 0, {}};
    }
    return _failed(std::string("connect failed: ") + toolkit::error_text(error));
}

IoResult StreamSocket::finish_connect() {
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the outcome of the connect that was under way; if the query itself fails, its
    // own error takes that place.
    if (::getsockopt(_fd.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
        0) {
        error = toolkit::last_socket_error();
    }
    if (error != 0) {
        return _failed(std::string("connect failed: ") + toolkit::error_text(error));
    }
    return {};
}

void StreamSocket::start_tls(const TlsContext& context) {
    _ssl = SSL_new(context.get());
    // OpenSSL takes a Windows SOCKET as an int too.
    if (_ssl == nullptr || SSL_set_fd(_ssl, static_cast<int>(_fd.get())) != 1) {
        throw toolkit::SystemError("SSL_new", ENOMEM);
    }
    // Fixes the client role, which SSL_do_handshake needs to know.
    SSL_set_connect_state(_ssl);
}

IoResult StreamSocket::handshake() {
    ERR_clear_error();
    toolkit::clear_socket_error();  // SSL_ERROR_SYSCALL without an error means the peer just went
    const int returned = SSL_do_handshake(_ssl);
    if (returned == 1) {
        return {};
    }
    IoResult result = _tls_result(returned, "TLS handshake failed");
    // An end of the connection here is turned into a failure, so callers of handshake need no
    // branch for closed.
    if (result.status == IoStatus::closed) {
        return _failed("TLS handshake failed: the server closed the connection");
    }
    return result;
}

IoResult StreamSocket::read(char* buffer, std::size_t size) {
    if (_ssl == nullptr) {
        const auto count = ::recv(_fd.get(), buffer, size, 0);
        if (count > 0) {
            return {IoStatus::done, static_cast<std::size_t>(count), {}};
        }
        if (count == 0) {
            return {IoStatus::closed, 0, {}};
        }
        const int error = toolkit::last_socket_error();
        // An interrupted call is treated like an empty socket: nothing was taken, and the next
        // readiness event brings another try.
        if (toolkit::would_block(error) || toolkit::interrupted(error)) {
            return {IoStatus::want_read, 0, {}};
        }
        return _failed(std::string("receive failed: ") + toolkit::error_text(error));
    }
    ERR_clear_error();
    toolkit::clear_socket_error();  // SSL_ERROR_SYSCALL without an error means the peer just went
    std::size_t count = 0;
    // May also end in want_write, as TLS sometimes has to send protocol data before it can deliver
    // more.
    const int returned = SSL_read_ex(_ssl, buffer, size, &count);
    if (returned == 1) {
        return {IoStatus::done, count, {}};
    }
    return _tls_result(returned, "TLS receive failed");
}

IoResult StreamSocket::write(const char* data, std::size_t size) {
    if (_ssl == nullptr) {
        const auto count = ::send(_fd.get(), data, size, toolkit::SEND_NO_SIGNAL);
        if (count >= 0) {
            return {IoStatus::done, static_cast<std::size_t>(count), {}};
        }
        const int error = toolkit::last_socket_error();
        if (toolkit::would_block(error) || toolkit::interrupted(error)) {
            return {IoStatus::want_write, 0, {}};
        }
        return _failed(std::string("send failed: ") + toolkit::error_text(error));
    }
    ERR_clear_error();
    toolkit::clear_socket_error();  // SSL_ERROR_SYSCALL without an error means the peer just went
    std::size_t count = 0;
    // With partial writes enabled this can return after one record, so `count` may be less than
    // `size` and the caller has to offer the rest again.
    const int returned = SSL_write_ex(_ssl, data, size, &count);
    if (returned == 1) {
        return {IoStatus::done, count, {}};
    }
    return _tls_result(returned, "TLS send failed");
}

bool StreamSocket::has_pending() const {
    // Unlike SSL_pending, this also reports records read ahead but not yet decrypted. Those bytes
    // have left the socket, so polling would not announce them. It may be true even when no
    // application data follows.
    return _ssl != nullptr && SSL_has_pending(_ssl) == 1;
}

void StreamSocket::close() {
    // The TLS object goes first because it refers to the descriptor; SSL_set_fd did not hand over
    // ownership, so closing is left to _fd.
    if (_ssl != nullptr) {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
    _fd.reset();
}

IoResult StreamSocket::_tls_result(int returned, const char* what) {
    // Has to come directly after the failed call, since SSL_get_error also looks at the thread's
    // error queue.
    const int error = SSL_get_error(_ssl, returned);
    switch (error) {
        case SSL_ERROR_WANT_READ:
            return {IoStatus::want_read, 0, {}};
        case SSL_ERROR_WANT_WRITE:
            return {IoStatus::want_write, 0, {}};
        case SSL_ERROR_ZERO_RETURN:
            return {IoStatus::closed, 0, {}};
        case SSL_ERROR_SYSCALL: {
            // Saved before the queue is read, as later calls could change the socket error.
            const int system_error = toolkit::last_socket_error();
            const std::string queued = _tls_errors();
            // Queued OpenSSL errors say more than the system error and are preferred. With neither
            // of them, the peer simply went away.
            if (!queued.empty()) {
                return _failed(std::string(what) + ": " + queued);
            }
            if (system_error == 0 || toolkit::connection_reset(system_error)) {
                return {IoStatus::closed, 0, {}};  // an end without close_notify is an end
            }
            return _failed(std::string(what) + ": " + toolkit::error_text(system_error));
        }
        default: {
            const std::string queued = _tls_errors();
            return _failed(std::string(what) + (queued.empty() ? "" : ": " + queued));
        }
    }
}

}  // namespace dorvik
