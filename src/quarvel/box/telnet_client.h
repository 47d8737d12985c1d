#pragma once
// A small Telnet client over one TCP connection: every wait is bounded by a deadline and
// ends early on SIGINT/SIGTERM; every option the peer proposes is refused.

#include <string>
#include <string_view>

#include "quarvel/box/telnet_errors.h"
#include "quarvel/box/telnet_protocol.h"
#include "quarvel/box/telnet_socket.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/regex.h"

namespace quarvel {

class TelnetClient {
public:
    // Connects within `timeout_s`; throws TelnetConnectFailed or TelnetTimeout.
    TelnetClient(const std::string& host, int port, double timeout_s);

    enum class ReadOutcome { Found, Timeout, Closed };

    // Reads until `marker` has arrived (consumed with everything before it) or the
    // deadline passed or the peer closed (everything received consumed). Throws
    // TelnetDataTooLarge.
    ReadOutcome read_until(std::string_view marker, Deadline deadline);

    // Everything received up to the end of the first match, consumed; the rest stays.
    // Throws TelnetTimeout, TelnetConnectionClosed or TelnetDataTooLarge.
    std::string expect(const Regex& pattern, Deadline deadline);

    // Sends data (byte 255 doubled). Throws TelnetTimeout or TelnetConnectionClosed.
    void write(std::string_view data, Deadline deadline);

    std::string peer_address() const;
    std::string local_address() const;

private:
    // Waits for more bytes and appends their data to pending_; false at the deadline.
    // Throws TelnetConnectionClosed at end of stream, TelnetDataTooLarge beyond the cap.
    bool receive_more(Deadline deadline);
    void send_raw(std::string_view bytes, Deadline deadline);

    TelnetSocket socket_;
    TelnetProtocol protocol_;
    std::string pending_;
};

}  // namespace quarvel
