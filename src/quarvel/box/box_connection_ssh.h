#pragma once
// Box commands through the host's SSH client: one client process per command, the whole
// command as its last argument.

#include <string>
#include <vector>

#include "quarvel/box/box_connection.h"
#include "quarvel/box/ssh_command_vector.h"

namespace quarvel {

class BoxConnectionSSH : public BoxConnection {
public:
    // Empty login, password or key mean not given. Logs the client's vector, password masked.
    BoxConnectionSSH(const BoxAccessSettings& settings, HostSystem host_system,
                     const std::string& box_host, int port, const std::string& login,
                     const std::string& password, const std::string& ssh_key);

    // Pins the box's host key for plink; only while connecting, before a second thread.
    void supply_host_key(const std::string& host_key);

    const std::vector<std::string>& ssh_args() const { return ssh_args_; }
    HostSystem host_system() const { return host_system_; }

protected:
    BoxConnectionResult _run_command(const std::string& command_sent, int timeout_s,
                                     const ShOptions& options) const override;
    void _obtain_connection_addresses() override;

private:
    HostSystem host_system_;
    std::vector<std::string> ssh_args_;
    // Handed to sshpass through SSHPASS in the client's environment only (Linux).
    std::string password_;
};

}  // namespace quarvel
