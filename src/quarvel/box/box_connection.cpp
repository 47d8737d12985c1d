/*
 * Runs shell commands on the box over SSH or Telnet and learns which network adapter serves the
 * connection. Commands pass through sh, which settles the sudo prefix and the timeout and hands
 * them to the transport's _run_command; eval and get_file_content build on it and return captured
 * text. obtain_connection_info needs the addresses first, then uses those same calls to fill the
 * public fields, and is_root from then on decides whether sh adds sudo.
 */
#include "quarvel/box/box_connection.h"

#include <sstream>

#include "quarvel/box/box_connection_ssh.h"
#include "quarvel/box/box_connection_telnet.h"
#include "quarvel/box/shell_quote.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/text.h"

namespace quarvel {

std::unique_ptr<BoxConnection> BoxConnection::create_box_connection_object(
    const BoxAccessSettings& settings, HostSystem host_system, const std::string& box_host,
    int port, const std::string& login, const std::string& password, ConnectionType connection_type,
    const std::string& ssh_key) {
    switch (connection_type) {
        case ConnectionType::SSH:
            return std::make_unique<BoxConnectionSSH>(settings, host_system, box_host, port, login,
                                                      password, ssh_key);
        case ConnectionType::TELNET:
            return std::make_unique<BoxConnectionTelnet>(settings, box_host, port, login, password);
    }
    // Reached only with a value outside the enum, since both named types return above.
    return nullptr;
}

BoxConnection::BoxConnection(std::string host_name, std::string type_name,
                             const BoxAccessSettings& settings)
    : host(std::move(host_name)), connection_type_name(std::move(type_name)), settings_(settings) {}

BoxConnectionResult BoxConnection::sh(const std::string& command, const ShOptions& options) const {
    std::string command_sent = options.su && !is_root ? "sudo -n " + command : command;
    // An explicit 0 and an absent timeout are treated alike, so the transport gets the configured
    // limit in both cases.
    int timeout_s = options.timeout_s.value_or(0);
    if (timeout_s == 0) {
        timeout_s = settings_.box_command_timeout_s;
    }
    return _run_command(command_sent, timeout_s, options);
}

std::optional<std::string> BoxConnection::eval(const std::string& cmd,
                                               const EvalOptions& options) const {
    std::ostringstream captured;
    BoxConnectionResult result = sh(cmd, {.timeout_s = options.timeout_s,
                                          .su = options.su,
                                          .throw_exception_on_error = false,
                                          .stdout_sink = &captured,
                                          .stderr_sink = options.stderr_sink,
                                          .stdin_text = options.stdin_text});
    // No return code means the command's outcome is unknown, which must not be mistaken for the
    // plain failure reported below as an absent value.
    if (!result.return_code) {
        throw BoxCommandError(result.message.value_or(""));
    }
    if (*result.return_code != 0) {
        return std::nullopt;
    }
    return std::string(trim(captured.str()));
}

std::optional<std::string> BoxConnection::get_file_content(const std::string& path,
                                                           const EvalOptions& options) const {
    EvalOptions effective = options;
    // Settled here because sh would replace a 0 with the general command timeout instead.
    if (effective.timeout_s.value_or(0) == 0) {
        effective.timeout_s = settings_.box_get_file_content_timeout_s;
    }
    return eval("cat " + shell_quote(path), effective);
}

namespace {

// An alias label (eth0:1) and newer ifconfig's "eth0:" both name the adapter eth0; a label
// with nothing before its colon names none.
std::string adapter_of_label(const std::string& label) {
    return label.substr(0, label.find(':'));
}

std::string adapter_name_from_ip_a(const std::optional<std::string>& output) {
    if (!output || output->empty()) {
        return {};
    }
    auto tokens = split_whitespace(*output);
    return tokens.empty() ? std::string() : adapter_of_label(tokens.back());
}

std::string adapter_name_from_ifconfig(const std::optional<std::string>& output) {
    if (!output || output->empty()) {
        return {};
    }
    // ifconfig puts the adapter first on its line, so "eth0: flags=4163" gives "eth0".
    auto tokens = split_whitespace(*output);
    return tokens.empty() ? std::string() : adapter_of_label(tokens.front());
}

}  // namespace

void BoxConnection::obtain_connection_info() {
    _obtain_connection_addresses();
    // value() throws if the transport left ip unset, so the addresses must be obtained before
    // this.
    const std::string& box_ip = ip.value();
    // An absent result compares unequal to "0", so a failing id leaves the login treated as not
    // root.
    is_root = eval("id -u") == "0";

    // The address as a whole word, taken literally: 10.0.0.2 must not match 10.0.0.20.
    std::string name = adapter_name_from_ip_a(eval("ip a | grep -wF " + shell_quote(box_ip)));
    // Without a match grep exits non-zero, eval returns nothing and the name stays empty. In the
    // fallback the pipeline's status is head's, so no match can arrive as empty output instead;
    // the helpers accept both.
    if (name.empty()) {
        name = adapter_name_from_ifconfig(
            eval("ifconfig | grep -wF -B1 " + shell_quote(box_ip) + " | head -n1"));
    }
    if (name.empty()) {
        throw BoxCommandError("Unable to detect box network adapter which serves ip " + box_ip +
                              ".");
    }
    eth_name = name;

    std::string adapter_dir = "/sys/class/net/" + *eth_name;
    // A transport failure also converts to false here, so it ends in the same error as a missing
    // directory.
    if (!sh("test -d " + shell_quote(adapter_dir))) {
        throw BoxCommandError("Unable to find box network adapter info dir " + quoted(adapter_dir) +
                              ".");
    }
    // The speed is optional: a failed cat or empty output clears it, while a transport failure
    // still throws out of eval.
    auto speed = eval("cat " + shell_quote(adapter_dir + "/speed"));
    if (speed && !speed->empty()) {
        eth_speed = *speed;
    } else {
        eth_speed.reset();
    }
}

void BoxConnection::_write_sink(std::ostream* sink, const std::string& text) {
    if (sink != nullptr) {
        *sink << text;
        sink->flush();
    }
}

}  // namespace quarvel
