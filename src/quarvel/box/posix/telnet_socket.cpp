/*
 * Keeps one TCP socket non-blocking for its whole life, so that waits to connect, receive or send
 * go through a poll bounded by the caller's deadline. The constructor resolves the host name and
 * tries the resulting addresses in turn until one connects; receive, send and the address queries
 * then work on that single descriptor. A passed deadline and a peer that closed come out as Telnet
 * outcomes the caller can tell apart, other system failures as SystemError with errno.
 */
#include "quarvel/box/telnet_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "quarvel/core/platform_errors.h"
#include "quarvel/core/unique_fd.h"

namespace quarvel {

struct TelnetSocket::Host {
    UniqueFd fd;
};

namespace {

// The buffer is sized for the longer IPv6 form and starts zeroed, so a family other than IPv4 and
// IPv6 gives an empty string.
std::string address_text(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                  sizeof text);
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
                  sizeof text);
    }
    return text;
}

// One non-blocking connect attempt; returns the socket, or sets `error` (errno or
// ETIMEDOUT at the deadline).
UniqueFd try_connect(const addrinfo& address, Deadline deadline, int& error) {
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs this process starts.
    UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         address.ai_protocol));
    if (!fd) {
        error = errno;
        return {};
    }
    if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) == 0) {
        return fd;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final for
    // this address.
    if (errno != EINPROGRESS) {
        error = errno;
        return {};
    }
    std::vector<pollfd> fds{{fd.get(), POLLOUT, 0}};
    if (poll_interruptible(fds, deadline) == 0) {
        error = ETIMEDOUT;
        return {};
    }
    // Writability only says that the attempt has ended, not how. SO_ERROR holds the outcome, for
    // example ECONNREFUSED, and 0 means connected.
    int so_error = 0;
    socklen_t length = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) {
        so_error = errno;
    }
    if (so_error != 0) {
        error = so_error;
        return {};
    }
    return fd;
}

}  // namespace

TelnetSocket::TelnetSocket(const std::string& host, int port, Deadline deadline)
    : host_(std::make_unique<Host>()) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string where = host + ":" + std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        throw TelnetConnectFailed("Unable to connect to " + where + ": " + gai_strerror(rc), 0);
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
    int error = 0;
    // If the first address is refused, the next one is tried, and `error` keeps the last failure
    // for the message. ETIMEDOUT ends the loop early because all addresses share one deadline.
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        host_->fd = try_connect(*address, deadline, error);
        if (host_->fd) {
            return;
        }
        if (error == ETIMEDOUT) {
            break;
        }
    }
    if (error == ETIMEDOUT) {
        throw TelnetTimeout();
    }
    throw TelnetConnectFailed("Unable to connect to " + where + ": " + std::strerror(error), error);
}

// Defaulted here, where Host is a complete type, because unique_ptr needs that to delete it.
TelnetSocket::~TelnetSocket() = default;

// `size` must not be 0: recv would then return 0, which is read below as the end of the stream.
std::optional<size_t> TelnetSocket::receive(char* buffer, size_t size, Deadline deadline) {
    for (;;) {
        if (!wait_readable(host_->fd.get(), deadline)) {
            return std::nullopt;
        }
        ssize_t n = ::recv(host_->fd.get(), buffer, size, 0);
        if (n < 0) {
            // Readiness may be gone by the time recv runs, or a signal may cut in; the wait starts
            // again with the same deadline.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            if (errno == ECONNRESET) {
                throw TelnetConnectionClosed();
            }
            throw SystemError("Telnet receive failed", errno);
        }
        if (n == 0) {
            throw TelnetConnectionClosed();
        }
        return static_cast<size_t>(n);
    }
}

void TelnetSocket::send(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which ends the
        // process by default; with it the call fails with EPIPE.
        ssize_t n = ::send(host_->fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // The kernel may take only part: if 4 of 10 bytes went out, the loop goes on with the
        // other 6.
        if (n >= 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The deadline counts only here, when the kernel's send buffer is full.
            std::vector<pollfd> fds{{host_->fd.get(), POLLOUT, 0}};
            if (poll_interruptible(fds, deadline) == 0) {
                throw TelnetTimeout();
            }
            continue;
        }
        if (errno == EPIPE || errno == ECONNRESET) {
            throw TelnetConnectionClosed();
        }
        throw SystemError("Telnet send failed", errno);
    }
}

std::string TelnetSocket::peer_address() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(host_->fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw SystemError("getpeername", errno);
    }
    return address_text(address);
}

std::string TelnetSocket::local_address() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(host_->fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw SystemError("getsockname", errno);
    }
    return address_text(address);
}

}  // namespace quarvel
