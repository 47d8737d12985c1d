#pragma once
// Box commands over Telnet: one login per command, the command's output framed between two
// unique tear lines. The terminal mixes standard output and error, and the exit status is
// not transferred: a command the transport could run always ends with status 0.

#include <string>
#include <string_view>

#include "quarvel/box/box_connection.h"

namespace quarvel {

// The reply without tear lines (and the white space after each) and without terminal
// control sequences (ESC [ ... final byte), trimmed.
std::string _remove_service_data_from_command_output(std::string_view reply,
                                                     std::string_view tearline);

// "--- {time-based uuid} ---", new for every command.
std::string _make_tearline();

class BoxConnectionTelnet : public BoxConnection {
public:
    // Throws BoxCommandError when the login or the password is empty.
    BoxConnectionTelnet(const BoxAccessSettings& settings, const std::string& box_host, int port,
                        const std::string& login, const std::string& password);

    int port() const { return port_; }
    const std::string& login() const { return login_; }

protected:
    BoxConnectionResult _run_command(const std::string& command_sent, int timeout_s,
                                     const ShOptions& options) const override;
    void _obtain_connection_addresses() override;

private:
    // Logs in, runs the command and returns its cleaned reply.
    std::string _execute_command_on_the_box(const std::string& command, int timeout_s) const;

    int port_;
    std::string login_;
    std::string password_;
};

}  // namespace quarvel
