#pragma once
// The two addresses of an SSH link as the box's own shell tells them: its SSH_CONNECTION
// variable holds the client's address and port, then the server's address and port.

#include <optional>
#include <string>

namespace quarvel {

struct SshConnectionAddresses {
    std::string box_ip;    // where the box's SSH server accepted the connection
    std::string local_ip;  // where the host came from, as the box sees it
};

// From the output of `echo $SSH_CONNECTION`. Both addresses end up in box commands, in the
// server's camera URLs and in the load tools' arguments, so only numeric addresses are taken.
// Throws BoxCommandError when the output is absent, too short, or names something else.
SshConnectionAddresses _ssh_connection_addresses(const std::optional<std::string>& output);

}  // namespace quarvel
