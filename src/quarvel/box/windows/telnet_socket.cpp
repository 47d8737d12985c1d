/*
 * Runs one TCP stream over a non-blocking Winsock socket: an operation tries first and, when
 * Winsock answers WSAEWOULDBLOCK, waits on an event until the caller's deadline. The constructor
 * resolves the name, tries its addresses in turn and leaves a connected socket and its event in
 * host_, which the reads, writes and address queries then use. Both directions share that one
 * event, so they reset it before a try and try again after a wake-up, whatever caused it.
 * Winsock's codes are sorted into timeout, closed connection and other failures.
 */
#include "quarvel/box/telnet_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "quarvel/core/windows/windows_error.h"

namespace quarvel {

// Owns the socket and its event together. One Host serves all connection attempts, so both handles
// must be replaceable, and copying is forbidden because two owners would close the same handles.
struct TelnetSocket::Host {
    SOCKET socket = INVALID_SOCKET;
    // Set by Winsock at every network event of the socket (WSAEventSelect): what waits wait on.
    WSAEVENT event = WSA_INVALID_EVENT;

    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host() { close(); }

    // Each handle goes back to its invalid value, so a repeated call does nothing; the destructor
    // relies on this after an explicit close.
    void close() noexcept {
        if (socket != INVALID_SOCKET) {
            closesocket(socket);
            socket = INVALID_SOCKET;
        }
        if (event != WSA_INVALID_EVENT) {
            WSACloseEvent(event);
            event = WSA_INVALID_EVENT;
        }
    }
};

namespace {

constexpr long NETWORK_EVENTS = FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE;

// Once for the process; Winsock stays up until the process ends.
void start_winsock() {
    static std::once_flag once;
    // A throw leaves the flag unset, so the next connection tries the start again. WSAStartup
    // returns its error code directly; WSAGetLastError cannot be used before it succeeds.
    std::call_once(once, [] {
        WSADATA data;
        if (int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
            throw windows_error("WSAStartup", static_cast<unsigned long>(rc));
        }
    });
}

// These codes mean that the connection is gone, which receive and send report as
// TelnetConnectionClosed instead of a windows_error.
bool is_closed_error(int error) {
    return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN;
}

// Winsock takes lengths as int. A size of 3,000,000,000 becomes 2,147,483,647 here, where a plain
// cast would turn negative; send's loop passes on the rest.
int chunk(size_t size) {
    return static_cast<int>(std::min<size_t>(size, INT_MAX));
}

// Gives the numeric address without the port, and an empty text for a family other than IPv4 and
// IPv6.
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

// One non-blocking connect attempt into `host`; false with `error` set to Winsock's code
// (WSAETIMEDOUT at the deadline).
bool try_connect(TelnetSocket::Host& host, const addrinfo& address, Deadline deadline, int& error) {
    // Releases what a failed attempt at the previous address left behind.
    host.close();
    // Not inherited: a child process must not keep the box's connection open.
    host.socket = WSASocketW(address.ai_family, address.ai_socktype, address.ai_protocol, nullptr,
                             0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (host.socket == INVALID_SOCKET) {
        error = WSAGetLastError();
        return false;
    }
    host.event = WSACreateEvent();
    // Selecting events also makes the socket non-blocking.
    if (host.event == WSA_INVALID_EVENT ||
        WSAEventSelect(host.socket, host.event, NETWORK_EVENTS) != 0) {
        error = WSAGetLastError();
        return false;
    }
    if (::connect(host.socket, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) {
        return true;
    }
    // WSAEWOULDBLOCK means that the connection is under way and its outcome will arrive as
    // FD_CONNECT; any other code is a final failure of this address.
    error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
        return false;
    }
    for (;;) {
        if (!wait_readable(host.event, deadline)) {
            error = WSAETIMEDOUT;
            return false;
        }
        // Clears the recorded events; reads and writes always try before they wait, so
        // none of them is lost.
        WSANETWORKEVENTS events{};
        if (WSAEnumNetworkEvents(host.socket, host.event, &events) != 0) {
            error = WSAGetLastError();
            return false;
        }
        if (events.lNetworkEvents & FD_CONNECT) {
            // FD_CONNECT reports failure as well as success: the code is 0 when connected and, for
            // example, WSAECONNREFUSED when the peer refused.
            error = events.iErrorCode[FD_CONNECT_BIT];
            return error == 0;
        }
    }
}

// Without a deadline this is false, so the wait has no time limit.
bool deadline_passed(Deadline deadline) {
    return deadline && steady_now() >= *deadline;
}

}  // namespace

TelnetSocket::TelnetSocket(const std::string& host, int port, Deadline deadline)
    : host_(std::make_unique<Host>()) {
    // Must come before getaddrinfo, which fails until Winsock is started. Making the Host earlier
    // is fine, as it only holds invalid handles.
    start_winsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    std::string where = host + ":" + std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        throw TelnetConnectFailed(
            "Unable to connect to " + where + ": " + windows_error_text(static_cast<DWORD>(rc)), 0);
    }
    // Frees the address list on every way out, including the return from inside the loop and the
    // throws.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
    int error = 0;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        if (try_connect(*host_, *address, deadline, error)) {
            return;
        }
        // One deadline covers all addresses together, so once it has passed the next address would
        // have no time left.
        if (error == WSAETIMEDOUT) {
            break;
        }
    }
    host_->close();
    if (error == WSAETIMEDOUT) {
        throw TelnetTimeout();
    }
    // The callers tell a refusal by errno's value, as on other hosts.
    throw TelnetConnectFailed(
        "Unable to connect to " + where + ": " + windows_error_text(static_cast<DWORD>(error)),
        error == WSAECONNREFUSED ? ECONNREFUSED : error);
}

// Defined here because unique_ptr needs the complete Host to delete it, and the header only
// declares that type.
TelnetSocket::~TelnetSocket() = default;

std::optional<size_t> TelnetSocket::receive(char* buffer, size_t size, Deadline deadline) {
    for (;;) {
        // Checked on every turn, so a stream that always has data ready can still be interrupted.
        // The deadline comes next and wins over waiting data, which stays in the socket for a
        // later call.
        interruption::check();
        if (deadline_passed(deadline)) {
            return std::nullopt;
        }
        // Reset before the try: data that comes after it sets the event again.
        WSAResetEvent(host_->event);
        int n = ::recv(host_->socket, buffer, chunk(size), 0);
        if (n > 0) {
            return static_cast<size_t>(n);
        }
        // Zero means that the peer ended its side in order. Callers must offer room for at least
        // one byte, since a zero-length read could give the same result.
        if (n == 0) {
            throw TelnetConnectionClosed();
        }
        int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK || error == WSAEINTR) {
            if (!wait_readable(host_->event, deadline)) {
                return std::nullopt;
            }
            continue;
        }
        if (is_closed_error(error)) {
            throw TelnetConnectionClosed();
        }
        throw windows_error("Telnet receive failed", static_cast<DWORD>(error));
    }
}

// The deadline counts only when the socket cannot take more, so bytes that fit at once go out even
// after it. On an exception a first part may already have been sent, and the caller is not told
// how much. Empty input sends nothing.
void TelnetSocket::send(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        WSAResetEvent(host_->event);
        int n = ::send(host_->socket, bytes.data(), chunk(bytes.size()), 0);
        if (n >= 0) {
            // Winsock may take only a part: if it accepts 4,096 of 10,000 bytes, the next turn
            // sends the remaining 5,904.
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK || error == WSAEINTR) {
            if (!wait_readable(host_->event, deadline)) {
                throw TelnetTimeout();
            }
            continue;
        }
        if (is_closed_error(error)) {
            throw TelnetConnectionClosed();
        }
        throw windows_error("Telnet send failed", static_cast<DWORD>(error));
    }
}

std::string TelnetSocket::peer_address() const {
    // sockaddr_storage is large enough for either address family; address_text picks the right
    // view of it by ss_family.
    sockaddr_storage address{};
    int length = sizeof address;
    if (::getpeername(host_->socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw windows_error("getpeername", static_cast<DWORD>(WSAGetLastError()));
    }
    return address_text(address);
}

std::string TelnetSocket::local_address() const {
    sockaddr_storage address{};
    int length = sizeof address;
    if (::getsockname(host_->socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw windows_error("getsockname", static_cast<DWORD>(WSAGetLastError()));
    }
    return address_text(address);
}

}  // namespace quarvel
