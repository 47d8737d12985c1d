/*
 * Checks whether a host answers a ping by running the system's own ping program. The constructor
 * finds the program and fixes the command, so a missing program is reported there and not by
 * ping().
 */
#include "quarvel/box/pinger.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "quarvel/core/platform_errors.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/run_process.h"

namespace quarvel {
namespace {

std::vector<std::string> windows_ping_command(const std::string& host) {
    const char* windir = std::getenv("WINDIR");
    if (windir == nullptr) {
        throw KeyError("WINDIR");
    }
    std::string program = std::string(windir) + "/System32/ping.exe";
    // Forward slashes throughout, whatever WINDIR contains; the error message below turns them
    // back into backslashes.
    std::replace(program.begin(), program.end(), '\\', '/');
    if (!std::filesystem::exists(program)) {
        std::string native = program;
        std::replace(native.begin(), native.end(), '/', '\\');
        throw PingProgramMissing(quoted(native) + " doesn't exist.");
    }
    return {program, "-n", "1", host};
}

std::vector<std::string> posix_ping_command(const std::string& host) {
    // The first path that exists wins, and PATH is not searched.
    for (const char* program : {"/bin/ping", "/sbin/ping"}) {
        if (std::filesystem::exists(program)) {
            return {program, "-c1", host};
        }
    }
    throw PingProgramMissing("neither '/bin/ping' nor '/sbin/ping' exist.");
}

}  // namespace

Pinger::Pinger(const std::string& host, HostSystem host_system)
    : ping_command_(host_system == HostSystem::Windows ? windows_ping_command(host)
                                                       : posix_ping_command(host)) {}

bool Pinger::ping() const {
    // Any nonzero exit status counts as no answer, whatever the cause; failing to start the
    // program raises an exception instead.
    return run_process(ping_command_).returncode == 0;
}

}  // namespace quarvel
