#pragma once
// How a Telnet connection fails, on either host.

#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <string>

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
    // error_number is errno's value (Winsock's code on Windows, a refusal given as
    // ECONNREFUSED), or 0 when the host name could not be resolved.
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

}  // namespace quarvel
