/*
 * Tells a failure of the SSH client itself from the exit status of the remote command, by pairing
 * known statuses with known stderr text. The client's kind, taken from its program name, selects
 * the plink or the OpenSSH rules. A result that matches no rule comes back as the default
 * CommandStatus with an empty message.
 */
#include "quarvel/box/ssh_client_exit.h"

#include <algorithm>
#include <cctype>

#include "quarvel/core/text.h"

namespace quarvel {
namespace {

constexpr std::string_view AUTHENTICATION_FAILED =
    "SSH authentication failed, check credentials in quarvel.conf.";

// Only the last dot counts: "plink.old.exe" gives "plink.old", which is not plink.
std::string_view file_name_without_extension(std::string_view program) {
    size_t slash = program.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
    size_t dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot != std::string_view::npos && dot != 0) {
        name = name.substr(0, dot);
    }
    return name;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

SshClientExit client_error(std::string_view message) {
    return {SshClientExit::Kind::ClientError, std::string(message)};
}

// The text is trimmed and lowered first, so a final newline or different capitals do not matter;
// the phrases compared with it must therefore stay lowercase. They are matched at the end because
// other messages may come before them.
SshClientExit classify_plink(int exit_status, std::string_view stderr_bytes) {
    std::string error_text = lower(trim(stderr_bytes));
    // The refusal is recognised together with status 0, so the status alone cannot tell it from a
    // command that succeeded.
    if (exit_status == 0 && error_text.ends_with("access denied")) {
        return client_error(AUTHENTICATION_FAILED);
    }
    if (exit_status == 1 &&
        error_text.ends_with("fatal error: network error: connection timed out")) {
        return client_error(
            "Connection timed out, check boxHostnameOrIp configuration setting and make sure "
            "that the box address is accessible");
    }
    if (exit_status == 1 &&
        error_text.ends_with("fatal error: network error: connection refused")) {
        return client_error(
            "Cannot connect via SSH, check that SSH service is running on port specified in "
            "boxSshPort .conf setting (22 by default)");
    }
    return {};
}

// sshpass exits with 5 for a refused password. On the first contact with a box, ssh's note
// that it recorded the host key comes before the refusal, so any line may hold it.
bool has_line_starting_with(std::string_view text, std::string_view prefix) {
    size_t start = 0;
    // After a final newline `start` equals text.size(), where substr still gives an empty view;
    // one step further it would throw.
    while (start <= text.size()) {
        if (text.substr(start).starts_with(prefix)) {
            return true;
        }
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            return false;
        }
        start = end + 1;
    }
    return false;
}

SshClientExit classify_openssh(int exit_status, std::string_view stderr_bytes) {
    if (exit_status == 5 && has_line_starting_with(stderr_bytes, "Permission denied")) {
        return client_error(AUTHENTICATION_FAILED);
    }
    // ssh uses 255 for its own errors, so a remote command that itself exits with 255 cannot be
    // told apart and is reported as a transport failure too.
    if (exit_status == 255) {
        return {SshClientExit::Kind::TransportFailure, std::string(trim_right(stderr_bytes))};
    }
    return {};
}

}  // namespace

SshClientKind ssh_client_kind(std::string_view program) {
    return file_name_without_extension(program) == "plink" ? SshClientKind::Plink
                                                           : SshClientKind::OpenSsh;
}

SshClientExit classify_ssh_client_exit(SshClientKind kind, int exit_status,
                                       std::string_view stderr_bytes) {
    return kind == SshClientKind::Plink ? classify_plink(exit_status, stderr_bytes)
                                        : classify_openssh(exit_status, stderr_bytes);
}

}  // namespace quarvel
