#pragma once
// The only way the program touches the box: one shell command at a time, each over its
// own connection, plus the facts about the link learned once after connecting.

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "quarvel/config/settings.h"
#include "quarvel/core/console.h"
#include "quarvel/core/host_system.h"

namespace quarvel {

// How one command runs (see BoxConnection::sh).
struct BoxShOptions {
    std::optional<int> timeout_s{};  // absent or 0: the box command timeout
    bool su = false;                 // "sudo -n " unless the login is root
    bool throw_exception_on_error = false;
    std::ostream* stdout_sink = &console::out();  // nullptr discards
    std::ostream* stderr_sink = nullptr;          // nullptr discards
    std::optional<std::string> stdin_text{};
    bool verbose = false;
};

struct BoxEvalOptions {
    std::optional<int> timeout_s{};
    bool su = false;
    std::ostream* stderr_sink = nullptr;
    std::optional<std::string> stdin_text{};
};

class BoxConnection {
public:
    enum class ConnectionType { TELNET = 1, SSH = 2 };

    // The outcome of one command. An absent return_code means the transport could not run
    // the command to completion (timeout, lost connection); `message` then says why.
    struct BoxConnectionResult {
        std::optional<int> return_code;
        std::optional<std::string> message;
        std::optional<std::string> command;  // as sent, with the sudo prefix

        explicit operator bool() const { return return_code == 0; }
    };

    using ShOptions = BoxShOptions;
    using EvalOptions = BoxEvalOptions;

    // SSH or Telnet; nullptr for any other type. Empty login, password or key count as
    // not given.
    static std::unique_ptr<BoxConnection> create_box_connection_object(
        const BoxAccessSettings& settings, HostSystem host_system, const std::string& box_host,
        int port, const std::string& login, const std::string& password,
        ConnectionType connection_type = ConnectionType::SSH, const std::string& ssh_key = {});

    virtual ~BoxConnection() = default;
    BoxConnection(const BoxConnection&) = delete;
    BoxConnection& operator=(const BoxConnection&) = delete;

    // Runs one command line in the login's shell on the box. Safe to call from several
    // threads at once: nothing of a call is kept in the object.
    BoxConnectionResult sh(const std::string& command, const ShOptions& options = {}) const;

    // The command's standard output trimmed; absent when it exited with a non-zero status.
    // Throws BoxCommandError when the transport failed.
    std::optional<std::string> eval(const std::string& cmd, const EvalOptions& options = {}) const;

    // The file's content trimmed, absent when cat fails; the file-content timeout applies
    // unless one is given. Callers pass fixed paths only.
    std::optional<std::string> get_file_content(const std::string& path,
                                                const EvalOptions& options = {}) const;

    // Learns ip, local_ip, is_root, eth_name and eth_speed. Called once, right after the
    // first command succeeded and before any second thread uses the connection.
    void obtain_connection_info();

    const BoxAccessSettings& settings() const { return settings_; }

    const std::string host;
    std::optional<std::string> ip;
    std::optional<std::string> local_ip;
    bool is_root = false;
    std::optional<std::string> eth_name;
    std::optional<std::string> eth_speed;
    const std::string connection_type_name;

protected:
    BoxConnection(std::string host_name, std::string type_name, const BoxAccessSettings& settings);

    // Runs the command as it is sent (sudo prefix already applied) with the timeout in
    // effect; the transport logs, fills the sinks and maps its own failures.
    virtual BoxConnectionResult _run_command(const std::string& command_sent, int timeout_s,
                                             const ShOptions& options) const = 0;

    // Sets ip and local_ip.
    virtual void _obtain_connection_addresses() = 0;

    // Writes the text to the sink, if any, and flushes it.
    static void _write_sink(std::ostream* sink, const std::string& text);

private:
    BoxAccessSettings settings_;
};

using BoxConnectionResult = BoxConnection::BoxConnectionResult;

}  // namespace quarvel
