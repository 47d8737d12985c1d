/*
 * Opens the UDP socket that receives discovery multicasts and reads it one datagram at a time
 * without blocking. The two functions depend on each other: IP_PKTINFO, switched on at opening,
 * makes the kernel attach the control message from which the reader learns the arrival interface.
 */
#include "fennick/discovery_socket.h"

#include <cstring>

#include "fennick/errors.h"

namespace fennick {

toolkit::OwnedSocket open_discovery_socket(std::uint16_t port, const std::string& group,
                                           const std::string& address,
                                           const LocalInterface& interface) {
    toolkit::OwnedSocket socket = toolkit::open_socket(SOCK_DGRAM);
    if (!socket) {
        throw SystemError("socket", errno);
    }
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(socket.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    const int send_buffer = 4 << 20;  // a Probe's answers leave in one burst
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // Multicasts are addressed to the group, so a socket bound to the interface's own address
    // would not get them on Linux.
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        throw SystemError("cannot bind the discovery port " + std::to_string(port), errno);
    }
    ip_mreqn membership{};
    ::inet_pton(AF_INET, group.c_str(), &membership.imr_multiaddr);
    ::inet_pton(AF_INET, address.c_str(), &membership.imr_address);
    // The index decides which interface joins; Linux looks at the address only when the index is
    // 0.
    membership.imr_ifindex = static_cast<int>(interface.index);
    if (::setsockopt(socket.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) !=
        0) {
        throw SystemError("cannot join " + group + " on " + interface.name, errno);
    }
    return socket;
}

std::optional<ArrivedDatagram> receive_datagram(toolkit::SocketHandle socket,
                                                std::vector<char>& buffer) {
    ArrivedDatagram datagram;
    iovec vector{buffer.data(), buffer.size()};
    // Room for exactly one packet info message, aligned because the kernel writes cmsghdr
    // structures into it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &datagram.peer;
    message.msg_namelen = sizeof datagram.peer;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t size = ::recvmsg(socket, &message, MSG_DONTWAIT);
    // An empty queue and a real error both end here; a datagram of zero bytes does not, and is
    // returned with size 0.
    if (size < 0) {
        return std::nullopt;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            // Copied out because CMSG_DATA need not be aligned for the structure.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            datagram.interface = static_cast<unsigned>(info.ipi_ifindex);
        }
    }
    datagram.size = static_cast<std::size_t>(size);
    // The size counts only what was stored in the buffer; the kernel has dropped the rest of a
    // longer datagram.
    datagram.truncated = (message.msg_flags & MSG_TRUNC) != 0;
    return datagram;
}

}  // namespace fennick
