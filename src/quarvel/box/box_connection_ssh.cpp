/*
 * Runs box commands by starting the host's SSH client and turns each outcome into a
 * BoxConnectionResult. The constructor builds the client's argument vector once, supply_host_key()
 * may extend it, and every run works on a copy with the command added. When the process has ended,
 * its exit status and stderr are classified to tell a failure of the client or the transport from
 * the status of the box command itself. Only in the latter case do the sinks receive output and
 * the result carry an exit status; other failures throw or give a result without one.
 */
#include "quarvel/box/box_connection_ssh.h"

#include "quarvel/box/ssh_client_exit.h"
#include "quarvel/box/ssh_connection_addresses.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/run_process.h"
#include "quarvel/core/text.h"

namespace quarvel {
namespace {

constexpr std::string_view LOG_INDENT = "        ";

// A block under a log heading: every line indented; an empty block still gets its indent.
std::string log_block(std::string_view text) {
    return text.empty() ? std::string(LOG_INDENT) : indent_lines(text, LOG_INDENT);
}

void log_command(const std::string& command_sent, const std::optional<std::string>& stdin_text) {
    // Missing and empty stdin are both logged as N/A, in line with _run_command(), which passes
    // input to the process only when there is some text.
    std::string stdin_block = stdin_text && !stdin_text->empty() ? log_block(*stdin_text)
                                                                 : std::string(LOG_INDENT) + "N/A";
    log::write("Executing remote command:\n    " + command_sent + "\n    stdin:\n" + stdin_block);
}

void log_finished(const RunResult& run) {
    log::write("Remote command finished with exit status " + std::to_string(run.returncode) +
               "\n    stdout:\n" + log_block(backslash_escaped(run.stdout_data)) +
               "\n    stderr:\n" + log_block(backslash_escaped(run.stderr_data)));
}

// For failures that leave no exit status of the box command: the first field stays std::nullopt,
// so callers can tell this from a command that ran and returned nonzero.
BoxConnectionResult transport_failure(const std::string& message, const std::string& command_sent,
                                      bool throw_exception_on_error) {
    if (throw_exception_on_error) {
        throw BoxCommandError(message);
    }
    return {std::nullopt, message, command_sent};
}

}  // namespace

BoxConnectionSSH::BoxConnectionSSH(const BoxAccessSettings& settings, HostSystem host_system,
                                   const std::string& box_host, int port, const std::string& login,
                                   const std::string& password, const std::string& ssh_key)
    : BoxConnection(box_host, "SSH", settings),
      host_system_(host_system),
      ssh_args_(build_ssh_args(host_system, settings.plink_bin,
                               {box_host, port, login, password, ssh_key})),
      password_(password) {
    log::write(format_ssh_args_for_log(ssh_args_));
}

void BoxConnectionSSH::supply_host_key(const std::string& host_key) {
    // Stored in the shared vector, so all later runs carry the key, still ahead of the command
    // that _run_command() puts last. A second call would add another pair, not replace the first.
    ssh_args_.insert(ssh_args_.end(), {"-hostkey", host_key});
    log::write(format_ssh_args_for_log(ssh_args_));
}

BoxConnectionResult BoxConnectionSSH::_run_command(const std::string& command_sent, int timeout_s,
                                                   const ShOptions& options) const {
    log_command(command_sent, options.stdin_text);

    // A copy, because the method is const and arguments of one run must not pile up in ssh_args_.
    std::vector<std::string> argv = ssh_args_;
    if (options.verbose) {
        argv.emplace_back("-v");
    }
    argv.push_back(command_sent);

    RunOptions run_options;
    // Passed by environment because command-line arguments can show up in process listings.
    if (host_system_ == HostSystem::Linux && !password_.empty()) {
        run_options.environment["SSHPASS"] = password_;
    }
    if (options.stdin_text && !options.stdin_text->empty()) {
        run_options.input = *options.stdin_text;
    }
    run_options.timeout_s = timeout_s;
    run_options.max_output_bytes = settings().box_command_output_cap_bytes;

    RunResult run;
    try {
        run = run_process(argv, run_options);
    } catch (const ProcessTimeout&) {
        return transport_failure("Unable to execute remote command via ssh: timeout of " +
                                     std::to_string(timeout_s) + " seconds expired.",
                                 command_sent, options.throw_exception_on_error);
    } catch (const ProcessOutputTooLarge&) {
        // Integer division gives whole MiB: a cap of 10485760 bytes is reported as 10.
        std::string cap_mib =
            std::to_string(settings().box_command_output_cap_bytes / (1024 * 1024));
        return transport_failure(
            "Unable to execute remote command via ssh: its output is larger than " + cap_mib +
                " MiB.",
            command_sent, options.throw_exception_on_error);
    } catch (const ProcessStartError& e) {
        // The wording names plink whichever client was missing; the quoted name tells which.
        if (e.program_missing()) {
            throw QuarvelError("Unable to find plink executable file: " + quoted(argv.front()),
                               std::current_exception());
        }
        if (e.start_refused()) {
            throw QuarvelError("Unable to run plink executable file: " + quoted(argv.front()),
                               std::current_exception());
        }
        // Other start errors keep their type and reach the caller unchanged.
        throw;
    }
    log_finished(run);

    SshClientExit exit =
        classify_ssh_client_exit(ssh_client_kind(argv.front()), run.returncode, run.stderr_data);
    switch (exit.kind) {
        case SshClientExit::Kind::ClientError:
            // Thrown whatever throw_exception_on_error says, unlike a transport failure, which
            // respects it.
            throw BoxCommandError(exit.message);
        case SshClientExit::Kind::TransportFailure:
            return transport_failure(exit.message, command_sent, options.throw_exception_on_error);
        case SshClientExit::Kind::CommandStatus:
            break;
    }
    // Reached only when the box command itself ended, so the sinks get nothing from a timed-out or
    // failed run.
    _write_sink(options.stdout_sink, run.stdout_data);
    _write_sink(options.stderr_sink, run.stderr_data);
    // A nonzero status is an ordinary result here and is not thrown.
    return {run.returncode, std::nullopt, command_sent};
}

void BoxConnectionSSH::_obtain_connection_addresses() {
    // The SSH server sets SSH_CONNECTION to the client address, client port, server address and
    // server port, so one command reveals both ends of the link.
    SshConnectionAddresses addresses = _ssh_connection_addresses(eval("echo $SSH_CONNECTION"));
    ip = addresses.box_ip;
    local_ip = addresses.local_ip;
}

}  // namespace quarvel
