/*
 * Turns configuration values into a box connection that has already run a command.
 * _connect_to_box() checks the host first, creates the connection, pins the host key where needed,
 * runs a trial command, collects the connection facts and finally checks sudo. Each step relies on
 * the ones before it, and a failure leaves by exception, so a returned connection has passed them
 * all. Low-level errors are wrapped in messages that point to the setting or program to check,
 * with the original error kept as the cause. The ping test is separate and is not run by
 * _connect_to_box().
 */
#include "quarvel/box/connect_to_box.h"

#include <chrono>
#include <cstring>

#include "quarvel/box/box_connection_ssh.h"
#include "quarvel/box/pinger.h"
#include "quarvel/box/ssh_host_key_obtainer.h"
#include "quarvel/box/ssh_pass_installed.h"
#include "quarvel/box/sudo_configured.h"
#include "quarvel/config/config_parser.h"
#include "quarvel/core/clock.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/process_errors.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/report.h"

namespace quarvel {
namespace {

// Must be called from a catch handler, because it takes the exception being handled as the cause.
QuarvelError ping_program_missing(const std::string& reason) {
    return QuarvelError("Cannot find \"ping\" program on the host: " + reason,
                        std::current_exception());
}

void check_host_prerequisites(const BoxLoginSettings& login, HostSystem host_system) {
    // sshpass matters only for SSH with a password from a Linux host; Telnet, key-only logins and
    // other hosts skip the check.
    if (login.connect_by_telnet || login.password.empty() || host_system != HostSystem::Linux) {
        return;
    }
    HostTestResult result = SshPassInstalled().call();
    if (!result.success) {
        throw HostPrerequisiteFailed(
            "sshpass is not on PATH (check if it is installed; to install on Ubuntu: `sudo apt "
            "install sshpass`).Details for the error: " +
            result.formatted_message());
    }
}

void pin_host_key(BoxConnection& connection, const BoxLoginSettings& login) {
    // A cast to a reference throws std::bad_cast for any other connection type, so call this for
    // SSH connections only.
    auto& ssh = dynamic_cast<BoxConnectionSSH&>(connection);
    std::string host_key;
    try {
        host_key = SshHostKeyObtainer(ssh).call();
    } catch (const SshHostKeyObtainingFailed&) {
        throw BoxCommandError("Unable to connect to the box via ssh; check box credentials in " +
                                  quoted(login.config_path),
                              std::current_exception());
    }
    // Must come before the first ordinary command, since only runs started after this carry the
    // key.
    ssh.supply_host_key(host_key);
}

// Runs a harmless command to prove that address, login and password work together. A
// BoxCommandError is rewrapped as BoxConnectionError to point at the settings; other exceptions
// pass through with their own message.
void run_first_command(const BoxConnection& connection, const BoxLoginSettings& login) {
    // A steady clock, so a change of the system time can't distort the measurement.
    auto started = steady_now();
    try {
        connection.sh("true", {.throw_exception_on_error = true});
    } catch (const BoxCommandError&) {
        throw BoxConnectionError(
            "Can't connect to the box: check box configuration settings (host, login, password "
            "and so on).",
            std::current_exception());
    }
    auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(steady_now() - started).count();
    // The time includes the connection and login that Telnet repeats for every command, so a slow
    // one delays every later command too. With a threshold of 1000, exactly 1000 ms gives no
    // warning and 1001 ms does.
    if (login.connect_by_telnet && elapsed_ms > login.telnet_connection_warning_threshold_ms) {
        report("");
        report(
            "WARNING: Telnet connection is very slow, it can affect test results. Consider fixing "
            "Box system settings (see readme.md for more info).");
    }
}

void check_box_prerequisites(const BoxConnection& connection) {
    // Root needs no sudo, so the check is skipped.
    if (connection.is_root) {
        return;
    }
    BoxTestResult result = SudoConfigured(connection).call();
    if (!result.success) {
        throw BoxPrerequisiteFailed(
            "Sudo is not configured properly, check that user is root or can run `sudo true` "
            "without typing a password.\nDetails of the error:\n" +
            result.formatted_message());
    }
}

}  // namespace

BoxLoginSettings _box_login_settings(const ConfigParser& conf, const ConfigParser& ini) {
    BoxLoginSettings login;
    login.connect_by_telnet = conf.flag("boxConnectByTelnet");
    login.telnet_port = static_cast<int>(conf.integer("boxTelnetPort"));
    login.ssh_port = static_cast<int>(conf.integer("boxSshPort"));
    login.host = conf.str("boxHostnameOrIp");
    login.login = conf.str("boxLogin");
    login.password = conf.str("boxPassword");
    login.ssh_key = conf.str("boxSshKey");
    login.config_path = conf.filepath();
    login.telnet_connection_warning_threshold_ms =
        ini.integer("boxTelnetConnectionWarningThresholdMs");
    return login;
}

void _try_ping_box(const std::string& host, HostSystem host_system) {
    bool answered = false;
    try {
        // The two handlers cover different moments: PingProgramMissing means no program was found
        // while building the Pinger, ProcessStartError that the one found could not be started.
        // Both end in the same message with a different reason.
        answered = Pinger(host, host_system).ping();
    } catch (const PingProgramMissing& e) {
        throw ping_program_missing(e.what());
    } catch (const ProcessStartError& e) {
        throw ping_program_missing(std::strerror(e.error_number()));
    }
    if (!answered) {
        throw BoxConnectionError(
            "The box is not accessible via ping (ICMP). Check if the box is powered on and "
            "connected to the network; check config option boxHostnameOrIp.");
    }
}

// Needs only the host name, so the box can be pinged before the other login settings are read.
void _try_ping_box(const ConfigParser& conf, HostSystem host_system) {
    _try_ping_box(conf.str("boxHostnameOrIp"), host_system);
}

std::unique_ptr<BoxConnection> _connect_to_box(const BoxLoginSettings& login,
                                               const BoxAccessSettings& settings,
                                               HostSystem host_system) {
    using Type = BoxConnection::ConnectionType;
    Type type = login.connect_by_telnet ? Type::TELNET : Type::SSH;
    int port = login.connect_by_telnet ? login.telnet_port : login.ssh_port;

    // Comes before any connection is made, so a missing sshpass is named directly instead of
    // surfacing as a failed first command.
    check_host_prerequisites(login, host_system);
    auto connection = BoxConnection::create_box_connection_object(
        settings, host_system, login.host, port, login.login, login.password, type, login.ssh_key);
    // The trial command below is already an ordinary client run, so on Windows the key has to be
    // in the argument vector by now.
    if (type == Type::SSH && host_system == HostSystem::Windows) {
        pin_host_key(*connection, login);
    }
    run_first_command(*connection, login);
    connection->obtain_connection_info();
    // Left until last because the check reads is_root and may run a command over the connection,
    // which must be proven to work by then.
    check_box_prerequisites(*connection);
    return connection;
}

std::unique_ptr<BoxConnection> _connect_to_box(const ConfigParser& conf, const ConfigParser& ini,
                                               const BoxAccessSettings& settings,
                                               HostSystem host_system) {
    return _connect_to_box(_box_login_settings(conf, ini), settings, host_system);
}

}  // namespace quarvel
