#include "dorvik/stream_socket.h"

#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/system_error.h"

namespace dorvik {

namespace {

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
    close();
    _fd = toolkit::FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!_fd) {
        return _failed(std::string("socket: ") + std::strerror(errno));
    }
    const int one = 1;
    ::setsockopt(_fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return {};
    }
    if (errno == EINPROGRESS) {
        return {IoStatus::want_write, 0, {}};
    }
    return _failed(std::string("connect failed: ") + std::strerror(errno));
}

IoResult StreamSocket::finish_connect() {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(_fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    if (error != 0) {
        return _failed(std::string("connect failed: ") + std::strerror(error));
    }
    return {};
}

void StreamSocket::start_tls(const TlsContext& context) {
    _ssl = SSL_new(context.get());
    if (_ssl == nullptr || SSL_set_fd(_ssl, _fd.get()) != 1) {
        throw toolkit::SystemError("SSL_new", ENOMEM);
    }
    SSL_set_connect_state(_ssl);
}

IoResult StreamSocket::handshake() {
    ERR_clear_error();
    errno = 0;  // SSL_ERROR_SYSCALL with errno 0 means the peer just went
    const int returned = SSL_do_handshake(_ssl);
    if (returned == 1) {
        return {};
    }
    IoResult result = _tls_result(returned, "TLS handshake failed");
    if (result.status == IoStatus::closed) {
        return _failed("TLS handshake failed: the server closed the connection");
    }
    return result;
}

IoResult StreamSocket::read(char* buffer, std::size_t size) {
    if (_ssl == nullptr) {
        const ssize_t count = ::recv(_fd.get(), buffer, size, 0);
        if (count > 0) {
            return {IoStatus::done, static_cast<std::size_t>(count), {}};
        }
        if (count == 0) {
            return {IoStatus::closed, 0, {}};
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return {IoStatus::want_read, 0, {}};
        }
        return _failed(std::string("receive failed: ") + std::strerror(errno));
    }
    ERR_clear_error();
    errno = 0;  // SSL_ERROR_SYSCALL with errno 0 means the peer just went
    std::size_t count = 0;
    const int returned = SSL_read_ex(_ssl, buffer, size, &count);
    if (returned == 1) {
        return {IoStatus::done, count, {}};
    }
    return _tls_result(returned, "TLS receive failed");
}

IoResult StreamSocket::write(const char* data, std::size_t size) {
    if (_ssl == nullptr) {
        const ssize_t count = ::send(_fd.get(), data, size, MSG_NOSIGNAL);
        if (count >= 0) {
            return {IoStatus::done, static_cast<std::size_t>(count), {}};
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return {IoStatus::want_write, 0, {}};
        }
        return _failed(std::string("send failed: ") + std::strerror(errno));
    }
    ERR_clear_error();
    errno = 0;  // SSL_ERROR_SYSCALL with errno 0 means the peer just went
    std::size_t count = 0;
    const int returned = SSL_write_ex(_ssl, data, size, &count);
    if (returned == 1) {
        return {IoStatus::done, count, {}};
    }
    return _tls_result(returned, "TLS send failed");
}

bool StreamSocket::has_pending() const {
    return _ssl != nullptr && SSL_has_pending(_ssl) == 1;
}

void StreamSocket::close() {
    if (_ssl != nullptr) {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
    _fd.reset();
}

IoResult StreamSocket::_tls_result(int returned, const char* what) {
    const int error = SSL_get_error(_ssl, returned);
    switch (error) {
        case SSL_ERROR_WANT_READ:
            return {IoStatus::want_read, 0, {}};
        case SSL_ERROR_WANT_WRITE:
            return {IoStatus::want_write, 0, {}};
        case SSL_ERROR_ZERO_RETURN:
            return {IoStatus::closed, 0, {}};
        case SSL_ERROR_SYSCALL: {
            const int system_error = errno;
            const std::string queued = _tls_errors();
            if (!queued.empty()) {
                return _failed(std::string(what) + ": " + queued);
            }
            if (system_error == 0 || system_error == ECONNRESET) {
                return {IoStatus::closed, 0, {}};  // an end without close_notify is an end
            }
            return _failed(std::string(what) + ": " + std::strerror(system_error));
        }
        default: {
            const std::string queued = _tls_errors();
            return _failed(std::string(what) + (queued.empty() ? "" : ": " + queued));
        }
    }
}

}  // namespace dorvik
