#pragma once
// The SSH client's argument vector up to the command, per host kind: OpenSSH behind
// sshpass on Linux (the password travels in SSHPASS, never in the vector), plink elsewhere.

#include <string>
#include <vector>

#include "quarvel/core/host_system.h"

namespace quarvel {

struct SshLogin {
    std::string host;
    int port = 22;
    std::string login;     // empty: none
    std::string password;  // empty: none
    std::string ssh_key;   // key file path; empty: none
};

std::vector<std::string> build_ssh_args(HostSystem host_system, const std::string& plink_bin,
                                        const SshLogin& login);

// The vector as the log shows it: "SSH command:" and one indented line per element, the
// element after "-pw" masked.
std::string format_ssh_args_for_log(const std::vector<std::string>& ssh_args);

}  // namespace quarvel
