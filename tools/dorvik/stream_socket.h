// A session's TCP connection, optionally with a TLS client on it (OpenSSL), all non-blocking:
// every operation returns at once and says what it waits for. The server's certificate is not
// verified: boxes have self-signed ones.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

#include "common/sockets.h"

namespace dorvik {

class TlsContext {
public:
    TlsContext();
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* get() const { return _context; }

private:
    SSL_CTX* _context = nullptr;
};

enum class IoStatus { done, want_read, want_write, closed, failed };

struct IoResult {
    IoStatus status = IoStatus::done;
    std::size_t bytes = 0;
    std::string error;  // failed: why
};

class StreamSocket {
public:
    StreamSocket() = default;
    ~StreamSocket() { close(); }
    StreamSocket(const StreamSocket&) = delete;
    StreamSocket& operator=(const StreamSocket&) = delete;

    // Starts connecting; want_write while under way, failed with the reason otherwise.
    IoResult connect(const sockaddr_in& address);
    // After the socket became writable: done, or failed with the reason.
    IoResult finish_connect();
    void start_tls(const TlsContext& context);
    bool tls() const { return _ssl != nullptr; }
    IoResult handshake();
    IoResult read(char* buffer, std::size_t size);
    IoResult write(const char* data, std::size_t size);
    // Bytes the TLS layer holds beyond what the last read returned.
    bool has_pending() const;
    toolkit::SocketHandle fd() const { return _fd.get(); }
    bool open() const { return static_cast<bool>(_fd); }
    void close();

private:
    IoResult _tls_result(int returned, const char* what);

    toolkit::OwnedSocket _fd;
    SSL* _ssl = nullptr;
};

}  // namespace dorvik
