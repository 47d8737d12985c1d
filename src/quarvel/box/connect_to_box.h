#pragma once
// From a loaded configuration to a working, verified box connection: ping, host and box
// prerequisites, the host key on Windows hosts, a timed first command, the link facts.

#include <memory>
#include <string>

#include "quarvel/box/box_connection.h"
#include "quarvel/config/settings.h"
#include "quarvel/core/host_system.h"

namespace quarvel {

class ConfigParser;

// What connecting needs from the two configurations.
struct BoxLoginSettings {
    bool connect_by_telnet = false;
    int telnet_port = 23;
    int ssh_port = 22;
    std::string host;
    std::string login;        // empty: none
    std::string password;     // empty: none
    std::string ssh_key;      // empty: none
    std::string config_path;  // full path of the configuration file, for messages
    long long telnet_connection_warning_threshold_ms = 1000;
};

// Reads the box keys of the configuration and the Telnet warning threshold of the ini.
BoxLoginSettings _box_login_settings(const ConfigParser& conf, const ConfigParser& ini);

// Raises BoxConnectionError when the box does not answer one ping, QuarvelError when the
// ping program is missing.
void _try_ping_box(const std::string& host, HostSystem host_system = current_host_system());
void _try_ping_box(const ConfigParser& conf, HostSystem host_system = current_host_system());

std::unique_ptr<BoxConnection> _connect_to_box(const BoxLoginSettings& login,
                                               const BoxAccessSettings& settings,
                                               HostSystem host_system = current_host_system());
std::unique_ptr<BoxConnection> _connect_to_box(const ConfigParser& conf, const ConfigParser& ini,
                                               const BoxAccessSettings& settings,
                                               HostSystem host_system = current_host_system());

}  // namespace quarvel
