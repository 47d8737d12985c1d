// The host-bound half of the discovery responder: its UDP socket, bound to the discovery port
// with the multicast group joined on one interface only, and datagrams with the interface each
// arrived on (IP_PKTINFO; recvmsg on Linux, WSARecvMsg on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/sockets.h"
#include "fennick/interface_address.h"

namespace fennick {

struct ArrivedDatagram {
    std::size_t size = 0;
    bool truncated = false;  // longer than the buffer
    unsigned interface = 0;  // the index of the interface it arrived on
    sockaddr_in peer{};
};

// Throws SystemError when the port or the group cannot be had. Where the host cannot tell the
// arrival interface, it says so in one line and binds to the interface's address, so that what
// arrives is what was sent to that address or to the group on that interface.
toolkit::OwnedSocket open_discovery_socket(std::uint16_t port, const std::string& group,
                                           const std::string& address,
                                           const LocalInterface& interface);

// The next datagram into `buffer`, or nothing when none waits (or an earlier reply's ICMP
// error came instead).
std::optional<ArrivedDatagram> receive_datagram(toolkit::SocketHandle socket,
                                                std::vector<char>& buffer);

}  // namespace fennick
