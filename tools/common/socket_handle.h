// A socket as the host names it: a descriptor on POSIX hosts, a SOCKET (a handle, closed with
// closesocket) on Windows. The event loop and the tools' sockets use this type, so that code
// which only passes sockets around builds on both hosts.
#pragma once

#ifdef _WIN32
#include <cstdint>

#include "common/owned_handle.h"
#else
#include <cerrno>

#include "common/file_descriptor.h"
#endif

namespace toolkit {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // SOCKET
inline constexpr SocketHandle NO_SOCKET = ~SocketHandle{0};

void close_socket(SocketHandle socket);  // closesocket
using OwnedSocket = OwnedHandle<SocketHandle, NO_SOCKET, close_socket>;

// Winsock is started once per process, before the first socket; every socket-making function
// of the toolkit calls this.
void start_winsock();
#else
using SocketHandle = int;
inline constexpr SocketHandle NO_SOCKET = -1;
using OwnedSocket = FileDescriptor;
#endif

// The error of the last failed socket call (errno, or WSAGetLastError on Windows), and whether
// it only says that the call would have had to wait.
#ifdef _WIN32
int last_socket_error();
bool would_block(int error);
#else
inline int last_socket_error() {
    return errno;
}
inline bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}
#endif

}  // namespace toolkit
