/*
 * Implements the record of one server installation and the control of its service. Commands go
 * through the box connection, which the record refers to but does not own. A service command is
 * built for systemd or init scripts, given a time limit that depends on the command, and its
 * outcome is turned into a bool or a ServerError.
 */
#include "quarvel/server/vms.h"

#include "quarvel/box/shell_quote.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/text.h"
#include "quarvel/inspection/decimal_digits.h"

namespace quarvel {

// The device is held by reference and must outlive this record and its copies. The reference
// wrapper keeps the class assignable, which the run sequence needs when it replaces the record
// after a restart.
Vms::Vms(const BoxConnection& device_, LinuxDistribution linux_distribution_,
         std::optional<long long> pid_, std::string customization_, std::string service_script_,
         std::string dir_, std::string host_, int port_, std::optional<long long> uid_,
         std::optional<std::string> ini_dir_, ServiceControlSettings service_settings_)
    : device(device_),
      linux_distribution(std::move(linux_distribution_)),
      pid(pid_),
      customization(std::move(customization_)),
      service_script(std::move(service_script_)),
      dir(std::move(dir_)),
      host(std::move(host_)),
      port(port_),
      uid(uid_),
      ini_dir(std::move(ini_dir_)),
      service_settings(service_settings_) {}

bool Vms::is_up() const {
    auto output = device.get().eval(std::string("pidof ") + CORVANE_NAMES_STRING);
    // No server process, or no recorded pid to look for, counts as not running.
    if (!output || output->empty() || !pid) {
        return false;
    }
    for (const std::string& entry : split_whitespace(*output)) {
        // Compares whole numbers, not text, so pid 123 is not found in an output of "1234 987".
        // Another server process with a different pid does not count.
        if (parse_decimal_digits(entry) == pid) {
            return true;
        }
    }
    return false;
}

// The two forms differ in word order: "systemctl stop name" against "/etc/init.d/name stop".
std::string Vms::_service_command_line(const std::string& command) const {
    if (linux_distribution.with_systemd) {
        return "systemctl " + command + " " + shell_quote(service_script);
    }
    return shell_quote("/etc/init.d/" + service_script) + " " + command;
}

// Starting and stopping have separate limits in the settings.
int Vms::_service_command_timeout_s(const std::string& command) const {
    if (command == "start") {
        return service_settings.box_service_start_command_timeout_s;
    }
    if (command == "stop") {
        return service_settings.box_service_stop_command_timeout_s;
    }
    return 0;  // the box command timeout
}

bool Vms::execute_service_command(const std::string& command, bool exc) const {
    const std::string failure = "Unable to " + command + " Server.";
    try {
        BoxConnectionResult result = device.get().sh(
            _service_command_line(command), {.timeout_s = _service_command_timeout_s(command),
                                             .su = true,
                                             .throw_exception_on_error = true,
                                             .stdout_sink = nullptr,
                                             .stderr_sink = nullptr});
        // The return code may be absent. An absent code differs from 0, so it counts as failure
        // and is shown as "None".
        if (exc && result.return_code != 0) {
            throw ServerError(failure + " Command failed, return code: " +
                              (result.return_code ? std::to_string(*result.return_code) : "None"));
        }
        return result.return_code == 0;
    } catch (const BoxCommandError&) {
        // A failed box command follows `exc`: raised with its cause attached, or reported as
        // false.
        if (exc) {
            throw ServerError(failure, std::current_exception());
        }
        return false;
    } catch (const std::exception&) {
        // Other standard exceptions are raised as ServerError whatever `exc` says, so a caller
        // that passes false must still expect this.
        throw ServerError(failure, std::current_exception());
    }
}

}  // namespace quarvel
