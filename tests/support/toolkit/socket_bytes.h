// Bytes through a socket of the toolkit's in tests, on both hosts (Winsock takes a SOCKET and
// char buffers, POSIX a descriptor). Header-only: the fuzz build links no test library.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <cstddef>
#include <string_view>

#include "common/socket_handle.h"

namespace toolkit::testing {

inline bool send_text(SocketHandle socket, std::string_view text) {
#ifdef _WIN32
    return ::send(static_cast<SOCKET>(socket), text.data(), static_cast<int>(text.size()), 0) ==
           static_cast<int>(text.size());
#else
    return ::send(socket, text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
#endif
}

inline bool send_byte(SocketHandle socket) {
    return send_text(socket, "x");
}

// What a non-blocking socket holds now (up to 4 KiB); 0 when nothing or its end.
inline std::size_t receive_bytes(SocketHandle socket) {
    char buffer[4096];
#ifdef _WIN32
    const int n = ::recv(static_cast<SOCKET>(socket), buffer, sizeof buffer, 0);
#else
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
#endif
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace toolkit::testing
