/*
 * Wraps the Winsock calls that create, accept, write to and close sockets, so that callers deal
 * only in SocketHandle and OwnedSocket. open_socket and accept_socket hand out sockets already
 * made non-blocking, or an empty OwnedSocket on failure. The reason for a failed call is read
 * afterwards with last_socket_error, and would_block tells whether it only means "try later".
 */
#include "common/sockets.h"

#include <winsock2.h>

#include <cstdio>
#include <cstdlib>

namespace toolkit {

namespace {

bool _make_non_blocking(SOCKET socket) {
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

}  // namespace

void start_winsock() {
    // The static's initializer runs once even if several threads arrive together, so later calls
    // pass straight through.
    static const bool started = [] {
        WSADATA data{};
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            std::fputs("cannot start Winsock\n", stderr);
            std::exit(1);
        }
        return true;
    }();
    (void)started;
}

void close_socket(SocketHandle socket) {
    ::closesocket(static_cast<SOCKET>(socket));
}

int last_socket_error() {
    return ::WSAGetLastError();
}

bool would_block(int error) {
    return error == WSAEWOULDBLOCK;
}

OwnedSocket open_socket(int type) {
    start_winsock();
    OwnedSocket socket(::WSASocketW(AF_INET, type, 0, nullptr, 0,
                                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (socket && !_make_non_blocking(static_cast<SOCKET>(socket.get()))) {
        return {};
    }
    return socket;
}

// A socket accepted from a non-blocking listener is non-blocking too, and a handle made
// without inheritance stays so.
OwnedSocket accept_socket(const OwnedSocket& listener) {
    OwnedSocket socket(::accept(static_cast<SOCKET>(listener.get()), nullptr, nullptr));
    if (socket && !_make_non_blocking(static_cast<SOCKET>(socket.get()))) {
        return {};
    }
    return socket;
}

// Returns the bytes taken, which on a non-blocking socket can be fewer than the buffers hold, or
// -1 on an error.
long send_gathered(SocketHandle socket, OutBuffer* buffers, std::size_t count) {
    DWORD sent = 0;
    if (::WSASend(static_cast<SOCKET>(socket), buffers, static_cast<DWORD>(count), &sent, 0,
                  nullptr, nullptr) != 0) {
        return -1;
    }
    return static_cast<long>(sent);
}

}  // namespace toolkit
