/*
 * Runs a box command by logging in over Telnet, typing one shell line and cutting the command's
 * output out of what the terminal shows. The line echoes a fresh tear line before and after the
 * command; the code waits for the first one as proof of a working shell, then reads up to the
 * second. The reply is then stripped of tear lines and terminal control sequences. Failures during
 * the login always throw, while later timeouts, lost connections and oversized replies follow
 * throw_exception_on_error. No session is kept between commands, so shell state such as the
 * current directory does not carry over.
 */
#include "quarvel/box/box_connection_telnet.h"

#include "quarvel/box/telnet_client.h"
#include "quarvel/box/time_uuid.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/regex.h"
#include "quarvel/core/text.h"

namespace quarvel {
namespace {

constexpr char ESCAPE = '\x1b';

// Copies the text in pieces, leaving out each tear line that white space or the end of the text
// follows. With tear line T, "T\r\nhello\r\nT" becomes "hello\r\n". The tear line must not be
// empty, since the search moves ahead by its length.
std::string remove_tearlines(std::string_view text, std::string_view tearline) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t at = text.find(tearline, i);
        if (at == std::string_view::npos) {
            break;
        }
        size_t after = at + tearline.size();
        // This keeps the tear line in an echoed command line, where a closing quote follows it.
        if (after < text.size() && !is_blank_char(text[after])) {
            // Not followed by white space or the end: no tear line of ours.
            out += text.substr(i, after - i);
            i = after;
            continue;
        }
        out += text.substr(i, at - i);
        // The line break printed by echo goes too, so the command's output starts at its own first
        // character.
        while (after < text.size() && is_blank_char(text[after])) {
            ++after;
        }
        i = after;
    }
    if (i < text.size()) {
        out += text.substr(i);
    }
    return out;
}

// Drops sequences that begin with ESC [ and run to a final byte from 64 to 126. In ESC[31m the
// digits are 51 and 49, below the range, and 'm' is 109, so the whole sequence is skipped.
std::string remove_control_sequences(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ESCAPE && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = i + 2;
            while (end < text.size() && !(text[end] >= 64 && text[end] <= 126)) {
                ++end;
            }
            // A sequence cut off by the end of the text has no final byte and is copied as it
            // stands.
            if (end < text.size()) {
                i = end + 1;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

BoxCommandError login_failed() {
    return BoxCommandError(
        "Fatal remote command execution error. Check boxHostnameOrIp, boxLogin and "
        "boxPassword in quarvel.conf and make sure that the Box address is accessible.");
}

// Waits for a login prompt. Without it the login or the password would be typed into
// whatever the box shows instead (a shell after an automatic login), so its absence ends
// the attempt.
void await_prompt(TelnetClient& client, std::string_view prompt, int timeout_s) {
    // A closed connection is raised as TelnetConnectionClosed, which _run_command() turns into a
    // timed_out() result; a missing prompt raises BoxCommandError, which it does not catch.
    switch (client.read_until(prompt, deadline_after(timeout_s))) {
        case TelnetClient::ReadOutcome::Found:
            return;
        case TelnetClient::ReadOutcome::Closed:
            throw TelnetConnectionClosed();
        case TelnetClient::ReadOutcome::Timeout:
            throw login_failed();
    }
}

BoxConnectionResult timed_out(bool throw_exception_on_error) {
    if (throw_exception_on_error) {
        throw BoxCommandError(
            "Connection timed out, check boxHostnameOrIp configuration setting and make sure "
            "that the box address is accessible.");
    }
    // The message is present but empty, and there is no exit status.
    return {std::nullopt, std::string(), std::nullopt};
}

// Call only from inside a catch handler: std::current_exception() attaches the error being handled
// as the cause.
BoxConnectionResult too_much_data(bool throw_exception_on_error) {
    std::string message = "Unable to execute remote command via Telnet: the box sent more than " +
                          std::to_string(MAX_TELNET_PENDING_BYTES / (1024 * 1024)) +
                          " MiB for one command.";
    if (throw_exception_on_error) {
        throw BoxCommandError(message, std::current_exception());
    }
    return {std::nullopt, message, std::nullopt};
}

}  // namespace

std::string _remove_service_data_from_command_output(std::string_view reply,
                                                     std::string_view tearline) {
    // Tear lines go first, then control sequences, and the trim comes last so that white space
    // laid bare by either step is removed as well.
    return std::string(trim(remove_control_sequences(remove_tearlines(reply, tearline))));
}

std::string _make_tearline() {
    return "--- " + time_based_uuid() + " ---";
}

BoxConnectionTelnet::BoxConnectionTelnet(const BoxAccessSettings& settings,
                                         const std::string& box_host, int port,
                                         const std::string& login, const std::string& password)
    : BoxConnection(box_host, "Telnet", settings), port_(port), login_(login), password_(password) {
    // Both are needed because the login dialogue has to answer two prompts.
    if (login.empty() || password.empty()) {
        throw BoxCommandError(
            "Unable to read box connection information. Check boxLogin and boxPassword in "
            "quarvel.conf.");
    }
    log::write("Using Telnet to connect to the Box:\n    host: " + box_host +
               "\n    port: " + std::to_string(port) + "\n    login: " + login +
               "\n    password: " + std::string(MASKED_SECRET) + "\n");
}

std::string BoxConnectionTelnet::_execute_command_on_the_box(const std::string& command,
                                                             int timeout_s) const {
    // The connection lives for this call only. Each step below gets its own new deadline, so the
    // whole exchange can last longer than timeout_s.
    TelnetClient client(host, port_, timeout_s);
    await_prompt(client, "login: ", timeout_s);
    client.write(login_ + "\n", deadline_after(timeout_s));
    await_prompt(client, "Password: ", timeout_s);
    client.write(password_ + "\n", deadline_after(timeout_s));

    // A new value each time, so output of an earlier command can't be taken for the end of this
    // one.
    std::string tearline = _make_tearline();
    std::string quoted_tearline = "'" + tearline + "'";
    // Everything is sent as a single line: the semicolons make the second echo run even if the
    // command fails, and exit then ends the session.
    client.write("export TERM=xterm;echo " + quoted_tearline + ";" + command + ";echo " +
                     quoted_tearline + ";exit\n",
                 deadline_after(timeout_s));

    // The echo of the command line shows the tear line between quotes, so only the output
    // of the first echo, standing between white space, matches here.
    Regex first_tearline("\\s+" + Regex::escape(tearline) + "\\s+");
    try {
        client.expect(first_tearline, deadline_after(timeout_s));
    } catch (const TelnetTimeout&) {
        // Not caught by _run_command(), so a failed login throws even when
        // throw_exception_on_error is false.
        throw login_failed();
    } catch (const TelnetConnectionClosed&) {
        // A box that hung up before the first tear line never logged us in.
        throw login_failed();
    }
    // The end of the received data is accepted as well as white space, because the box may send
    // nothing after the last tear line.
    Regex last_tearline(Regex::escape(tearline) + "(?:\\s+|\\z)");
    std::string reply = client.expect(last_tearline, deadline_after(timeout_s));
    return _remove_service_data_from_command_output(reply, tearline);
}

BoxConnectionResult BoxConnectionTelnet::_run_command(const std::string& command_sent,
                                                      int timeout_s,
                                                      const ShOptions& options) const {
    log::write("Executing remote command:\n    " + command_sent);
    std::string reply;
    try {
        reply = _execute_command_on_the_box(command_sent, timeout_s);
    } catch (const TelnetConnectFailed& e) {
        if (e.refused()) {
            throw BoxCommandError(
                "Cannot connect via Telnet, check that Telnet service is running on port "
                "specified in boxTelnetPort .conf setting (23 by default).",
                std::current_exception());
        }
        return timed_out(options.throw_exception_on_error);
    } catch (const TelnetTimeout&) {
        return timed_out(options.throw_exception_on_error);
    } catch (const TelnetConnectionClosed&) {
        return timed_out(options.throw_exception_on_error);
    } catch (const TelnetDataTooLarge&) {
        return too_much_data(options.throw_exception_on_error);
    }
    log::write("Remote command finished\n    reply:\n" + indent_lines(reply, "        ") + "\n");
    // Both sinks get the same text, since the reply can't be split into the two streams.
    _write_sink(options.stdout_sink, reply);
    _write_sink(options.stderr_sink, reply);
    return {0, std::nullopt, command_sent};
}

void BoxConnectionTelnet::_obtain_connection_addresses() {
    // Connecting is enough to learn both addresses from the socket, so there is no login here. The
    // general command timeout applies because no single command sets one.
    TelnetClient client(host, port_, settings().box_command_timeout_s);
    ip = client.peer_address();
    local_ip = client.local_address();
}

}  // namespace quarvel
