#include "quarvel/box/telnet_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace quarvel {
namespace {

constexpr size_t RECEIVE_CHUNK = 16384;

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
    UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         address.ai_protocol));
    if (!fd) {
        error = errno;
        return {};
    }
    if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) == 0) {
        return fd;
    }
    if (errno != EINPROGRESS) {
        error = errno;
        return {};
    }
    std::vector<pollfd> fds{{fd.get(), POLLOUT, 0}};
    if (poll_interruptible(fds, deadline) == 0) {
        error = ETIMEDOUT;
        return {};
    }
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

TelnetClient::TelnetClient(const std::string& host, int port, double timeout_s) {
    Deadline deadline = deadline_after(timeout_s);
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
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        socket_ = try_connect(*address, deadline, error);
        if (socket_) {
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

bool TelnetClient::receive_more(Deadline deadline) {
    for (;;) {
        if (!wait_readable(socket_.get(), deadline)) {
            return false;
        }
        char buffer[RECEIVE_CHUNK];
        ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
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
        std::string replies;
        size_t before = pending_.size();
        protocol_.receive(std::string_view(buffer, static_cast<size_t>(n)), pending_, replies);
        if (!replies.empty()) {
            send_raw(replies, deadline);
        }
        if (pending_.size() > MAX_TELNET_PENDING_BYTES) {
            pending_.clear();
            throw TelnetDataTooLarge();
        }
        if (pending_.size() > before) {
            return true;
        }
    }
}

TelnetClient::ReadOutcome TelnetClient::read_until(std::string_view marker, Deadline deadline) {
    size_t searched = 0;
    for (;;) {
        size_t from = searched >= marker.size() ? searched - marker.size() + 1 : 0;
        size_t at = pending_.find(marker, from);
        if (at != std::string::npos) {
            pending_.erase(0, at + marker.size());
            return ReadOutcome::Found;
        }
        searched = pending_.size();
        try {
            if (!receive_more(deadline)) {
                pending_.clear();
                return ReadOutcome::Timeout;
            }
        } catch (const TelnetConnectionClosed&) {
            pending_.clear();
            return ReadOutcome::Closed;
        }
    }
}

std::string TelnetClient::expect(const Regex& pattern, Deadline deadline) {
    for (;;) {
        if (auto match = pattern.search(pending_)) {
            std::string consumed = pending_.substr(0, match->whole.end);
            pending_.erase(0, match->whole.end);
            return consumed;
        }
        if (!receive_more(deadline)) {
            throw TelnetTimeout();
        }
    }
}

void TelnetClient::write(std::string_view data, Deadline deadline) {
    send_raw(TelnetProtocol::escape(data), deadline);
}

void TelnetClient::send_raw(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            std::vector<pollfd> fds{{socket_.get(), POLLOUT, 0}};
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

std::string TelnetClient::peer_address() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw SystemError("getpeername", errno);
    }
    return address_text(address);
}

std::string TelnetClient::local_address() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw SystemError("getsockname", errno);
    }
    return address_text(address);
}

}  // namespace quarvel
