#pragma once
// The TCP connection of the Telnet client, in the host's sockets (BSD sockets, or Winsock on
// Windows). Non-blocking underneath: every wait goes through the interruptible wait of
// core/interruption.h, bounded by the caller's deadline.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarvel/box/telnet_errors.h"
#include "quarvel/core/interruption.h"

namespace quarvel {

class TelnetSocket {
public:
    // Connects to the first address of `host` that accepts; throws TelnetConnectFailed, or
    // TelnetTimeout when the deadline passed first.
    TelnetSocket(const std::string& host, int port, Deadline deadline);
    ~TelnetSocket();
    TelnetSocket(const TelnetSocket&) = delete;
    TelnetSocket& operator=(const TelnetSocket&) = delete;

    // Waits for data and stores up to `size` bytes of it: their number, or nothing when the
    // deadline passed first. Throws TelnetConnectionClosed once the peer closed or reset.
    std::optional<size_t> receive(char* buffer, size_t size, Deadline deadline);

    // Sends all of `bytes`. Throws TelnetTimeout or TelnetConnectionClosed.
    void send(std::string_view bytes, Deadline deadline);

    std::string peer_address() const;
    std::string local_address() const;

    struct Host;  // the host's socket and what it waits on

private:
    std::unique_ptr<Host> host_;
};

}  // namespace quarvel
