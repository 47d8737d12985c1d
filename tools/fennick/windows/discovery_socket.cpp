/*
 * Opens the IPv4 datagram socket for discovery and reads datagrams from it together with the
 * interface each came in on. Opening settles how receiving works and leaves that choice in two
 * variables outside any object: either the extension function reads the interface from each
 * datagram's control data, or the socket is bound to one address and a fixed index is reported.
 * Opening therefore has to come before receiving, and a later opening chooses again for every
 * socket read here.
 */
#include "fennick/discovery_socket.h"

#include <mswsock.h>

#include <cstdio>
#include <cstring>

#include "fennick/errors.h"

namespace fennick {

namespace {

// Winsock's recvmsg is an extension function, found through the socket; null where the host
// lacks it (then the arrival interface cannot be told).
LPFN_WSARECVMSG receive_message = nullptr;
unsigned bound_interface = 0;  // what every datagram counts as arriving on, without it

LPFN_WSARECVMSG _find_receive_message(SOCKET socket) {
    GUID id = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG function = nullptr;
    DWORD size = 0;
    if (::WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function,
                   sizeof function, &size, nullptr, nullptr) != 0) {
        return nullptr;
    }
    return function;
}

}  // namespace

toolkit::OwnedSocket open_discovery_socket(std::uint16_t port, const std::string& group,
                                           const std::string& address,
                                           const LocalInterface& interface) {
    toolkit::OwnedSocket socket = toolkit::open_socket(SOCK_DGRAM);
    if (!socket) {
        throw SystemError("socket", toolkit::last_socket_error());
    }
    const SOCKET handle = static_cast<SOCKET>(socket.get());
    const DWORD on = 1;
    // Shared with other programs that listen for discovery on this host, as on Linux.
    ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    // 4 << 20 is 4194304 bytes, 4 MiB. The result is not checked, so a refusal leaves the system's
    // default size.
    const int send_buffer = 4 << 20;  // a Probe's answers leave in one burst
    ::setsockopt(handle, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&send_buffer),
                 sizeof send_buffer);
    receive_message = _find_receive_message(handle);
    // Without IP_PKTINFO the function would still receive, but no control message would name the
    // interface, so a refused option is treated like a missing function.
    if (receive_message != nullptr &&
        ::setsockopt(handle, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0) {
        receive_message = nullptr;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // In the fallback the one address replaces INADDR_ANY, so that a single index can stand for
    // the arrival interface of what this socket receives.
    if (receive_message == nullptr) {
        std::fprintf(stderr,
                     "fennick: this host does not tell on which interface a datagram arrived; "
                     "discovery is answered on %s only\n",
                     address.c_str());
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        bound_interface = interface.index;
    }
    if (::bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        throw SystemError("cannot bind the discovery port " + std::to_string(port),
                          toolkit::last_socket_error());
    }
    // The group is joined on the interface that owns the address; a zero imr_interface would leave
    // the choice to the system.
    ip_mreq membership{};
    ::inet_pton(AF_INET, group.c_str(), &membership.imr_multiaddr);
    ::inet_pton(AF_INET, address.c_str(), &membership.imr_interface);
    if (::setsockopt(handle, IPPROTO_IP, IP_ADD_MEMBERSHIP,
                     reinterpret_cast<const char*>(&membership), sizeof membership) != 0) {
        throw SystemError("cannot join " + group + " on " + interface.name,
                          toolkit::last_socket_error());
    }
    return socket;
}

// Gives nullopt for any receive failure except a datagram larger than the buffer, which is
// returned with truncated set. The buffer's size, not its capacity, is the limit, so the caller
// sizes it beforehand.
std::optional<ArrivedDatagram> receive_datagram(toolkit::SocketHandle socket,
                                                std::vector<char>& buffer) {
    ArrivedDatagram datagram;
    const SOCKET handle = static_cast<SOCKET>(socket);
    if (receive_message == nullptr) {
        int peer_size = sizeof datagram.peer;
        const int size = ::recvfrom(handle, buffer.data(), static_cast<int>(buffer.size()), 0,
                                    reinterpret_cast<sockaddr*>(&datagram.peer), &peer_size);
        // Winsock reports an oversized datagram as an error, although it has filled the buffer.
        // With a 1000-byte buffer and a 1500-byte datagram, size is negative here and the result
        // is 1000 bytes, truncated.
        if (size < 0 && ::WSAGetLastError() != WSAEMSGSIZE) {
            return std::nullopt;
        }
        datagram.truncated = size < 0;
        datagram.size = size < 0 ? buffer.size() : static_cast<std::size_t>(size);
        datagram.interface = bound_interface;
        return datagram;
    }
    WSABUF vector{static_cast<ULONG>(buffer.size()), buffer.data()};
    // WSA_CMSG_SPACE counts the header and padding as well as the IN_PKTINFO, and the alignment is
    // needed because the bytes are read as WSACMSGHDR.
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr*>(&datagram.peer);
    message.namelen = sizeof datagram.peer;
    message.lpBuffers = &vector;
    message.dwBufferCount = 1;
    message.Control = {sizeof control, control};
    DWORD size = 0;
    if (receive_message(handle, &message, &size, nullptr, nullptr) != 0 &&
        ::WSAGetLastError() != WSAEMSGSIZE) {
        return std::nullopt;
    }
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&message); c != nullptr;
         c = WSA_CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            IN_PKTINFO info{};
            // Copied out rather than read through a cast pointer, so the payload's alignment does
            // not matter.
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            datagram.interface = static_cast<unsigned>(info.ipi_ifindex);
        }
    }
    datagram.size = size;
    datagram.truncated = (message.dwFlags & MSG_TRUNC) != 0;
    return datagram;
}

}  // namespace fennick
