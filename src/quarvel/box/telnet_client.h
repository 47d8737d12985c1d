#pragma once
// A small Telnet client over one TCP connection: every wait is bounded by a deadline and
// ends early on SIGINT/SIGTERM; every option the peer proposes is refused.

#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quarvel/box/telnet_protocol.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/regex.h"
#include "quarvel/core/unique_fd.h"

namespace quarvel {

// Far above what any box command prints; more received data that no wait has taken yet
// ends the command, so a faulty box cannot make the program hold unbounded memory.
inline constexpr size_t MAX_TELNET_PENDING_BYTES = 4 * 1024 * 1024;

// The peer sent more than MAX_TELNET_PENDING_BYTES that no wait has taken.
class TelnetDataTooLarge : public std::runtime_error {
public:
    TelnetDataTooLarge()
        : std::runtime_error("Telnet peer sent more than " +
                             std::to_string(MAX_TELNET_PENDING_BYTES / (1024 * 1024)) +
                             " MiB without what we waited for") {}
};

// The connection could not be set up (refused, unreachable, unknown host, ...).
class TelnetConnectFailed : public std::runtime_error {
public:
    // error_number is errno's value, or 0 when the host name could not be resolved.
    TelnetConnectFailed(const std::string& message, int error_number)
        : std::runtime_error(message), error_number_(error_number) {}
    int error_number() const { return error_number_; }
    bool refused() const { return error_number_ == ECONNREFUSED; }

private:
    int error_number_;
};

// A wait for data (or for the connection to be set up) outlived its deadline.
class TelnetTimeout : public std::runtime_error {
public:
    TelnetTimeout() : std::runtime_error("Telnet connection timed out") {}
};

// The peer closed the connection while we waited for more.
class TelnetConnectionClosed : public std::runtime_error {
public:
    TelnetConnectionClosed() : std::runtime_error("Telnet connection closed by the peer") {}
};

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

    UniqueFd socket_;
    TelnetProtocol protocol_;
    std::string pending_;
};

}  // namespace quarvel
