#pragma once
// One ICMP echo to the box through the host's ping program.

#include <stdexcept>
#include <string>
#include <vector>

#include "quarvel/core/host_system.h"

namespace quarvel {

// The ping program is not where it must be; what() is the reason shown to the user.
class PingProgramMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Pinger {
public:
    // Finds the ping program: %WINDIR%\System32\ping.exe on Windows (KeyError when WINDIR
    // is not set), /bin/ping or else /sbin/ping elsewhere. Throws PingProgramMissing.
    explicit Pinger(const std::string& host, HostSystem host_system = current_host_system());

    // True exactly when ping exits with status 0; its output is discarded. Throws
    // ProcessStartError when the program cannot be started.
    bool ping() const;

    const std::vector<std::string>& _ping_command() const { return ping_command_; }

private:
    std::vector<std::string> ping_command_;
};

}  // namespace quarvel
