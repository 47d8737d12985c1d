#include "common/socket_pair.h"

#include <winsock2.h>

#include "common/sockets.h"
#include "common/system_error.h"

namespace toolkit {

// Windows has no socketpair: a listener on a loopback port of its own, one connection to it,
// and the listener closed again.
std::pair<OwnedSocket, OwnedSocket> socket_pair() {
    OwnedSocket listener = open_socket(SOCK_STREAM);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    const auto as_socket = [](const OwnedSocket& socket) {
        return static_cast<SOCKET>(socket.get());
    };
    if (::bind(as_socket(listener), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(as_socket(listener), 1) != 0 ||
        ::getsockname(as_socket(listener), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw SystemError("a loopback socket pair", ::WSAGetLastError());
    }
    OwnedSocket client = open_socket(SOCK_STREAM);
    if (::connect(as_socket(client), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        ::WSAGetLastError() != WSAEWOULDBLOCK) {
        throw SystemError("a loopback socket pair", ::WSAGetLastError());
    }
    // The connection is made within the loopback stack; accept waits for it at most briefly.
    WSAPOLLFD listening{as_socket(listener), POLLRDNORM, 0};
    if (::WSAPoll(&listening, 1, 5000) != 1) {
        throw SystemError("a loopback socket pair", WSAETIMEDOUT);
    }
    OwnedSocket server = accept_socket(listener);
    if (!server) {
        throw SystemError("a loopback socket pair", ::WSAGetLastError());
    }
    WSAPOLLFD connecting{as_socket(client), POLLWRNORM, 0};
    if (::WSAPoll(&connecting, 1, 5000) != 1 || (connecting.revents & POLLWRNORM) == 0) {
        throw SystemError("a loopback socket pair", WSAETIMEDOUT);
    }
    return {std::move(server), std::move(client)};
}

}  // namespace toolkit
