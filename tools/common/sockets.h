// The tools' IPv4 sockets on the host's socket API: BSD sockets on both hosts, with Winsock's
// headers on Windows, and the few calls and names that differ between them. Sockets are made
// non-blocking and are not inherited by child processes; an empty socket or a negative count
// means failure, with the reason in last_socket_error().
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#endif

#include <cstddef>

#include "common/socket_handle.h"

namespace toolkit {

#ifdef _WIN32
// Winsock has no signals, and the tools' sockets never block.
inline constexpr int SEND_NOW = 0;
inline constexpr int SEND_NO_SIGNAL = 0;
inline constexpr int SHUT_SENDING = SD_SEND;
using OutBuffer = WSABUF;

OwnedSocket open_socket(int type);
OwnedSocket accept_socket(const OwnedSocket& listener);
inline OutBuffer out_buffer(const void* data, std::size_t size) {
    return {static_cast<ULONG>(size), static_cast<CHAR*>(const_cast<void*>(data))};
}
long send_gathered(SocketHandle socket, OutBuffer* buffers, std::size_t count);
inline bool interrupted(int error) {
    return error == WSAEINTR;
}
inline bool connect_under_way(int error) {
    return error == WSAEWOULDBLOCK;
}
inline bool connection_reset(int error) {
    return error == WSAECONNRESET;
}
inline void clear_socket_error() {
    ::WSASetLastError(0);
}
#else
// A send that never waits and never raises SIGPIPE.
inline constexpr int SEND_NOW = MSG_NOSIGNAL | MSG_DONTWAIT;
inline constexpr int SEND_NO_SIGNAL = MSG_NOSIGNAL;  // for a socket that is non-blocking anyway
inline constexpr int SHUT_SENDING = SHUT_WR;
using OutBuffer = iovec;

inline OwnedSocket open_socket(int type) {
    return OwnedSocket(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}
inline OwnedSocket accept_socket(const OwnedSocket& listener) {
    return OwnedSocket(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}
inline OutBuffer out_buffer(const void* data, std::size_t size) {
    return {const_cast<void*>(data), size};
}
// One sendmsg over `count` buffers.
inline long send_gathered(SocketHandle socket, OutBuffer* buffers, std::size_t count) {
    msghdr message{};
    message.msg_iov = buffers;
    message.msg_iovlen = count;
    return ::sendmsg(socket, &message, SEND_NOW);
}
inline bool interrupted(int error) {
    return error == EINTR;
}
inline bool connect_under_way(int error) {
    return error == EINPROGRESS;
}
inline bool connection_reset(int error) {
    return error == ECONNRESET;
}
inline void clear_socket_error() {
    errno = 0;
}
#endif

}  // namespace toolkit
