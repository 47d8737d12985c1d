#pragma once
// What an SSH client's exit status says: the remote command's own status, or a failure of
// the client itself (authentication, connection) that the program must turn into an error.

#include <string>
#include <string_view>

namespace quarvel {

enum class SshClientKind { OpenSsh, Plink };

// Plink when the program's file name without its extension is exactly "plink", whatever
// the path separators (…/bin/plink, C:\tools\plink.exe); OpenSSH otherwise.
SshClientKind ssh_client_kind(std::string_view program);

struct SshClientExit {
    enum class Kind {
        CommandStatus,     // the command's own status
        ClientError,       // raise BoxCommandError(message) whatever the caller asked
        TransportFailure,  // the command's status is lost; message says why
    };
    Kind kind = Kind::CommandStatus;
    std::string message;
};

SshClientExit classify_ssh_client_exit(SshClientKind kind, int exit_status,
                                       std::string_view stderr_bytes);

}  // namespace quarvel
