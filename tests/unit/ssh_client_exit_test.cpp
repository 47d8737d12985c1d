/*
 * Checks how the end of an SSH client process is read: as the remote command's own status, as a
 * client error with advice for the user, or as a transport failure. The program's file name first
 * selects the client kind, because plink and OpenSSH signal their failures differently. The kind,
 * the exit status and the error text then decide the outcome together.
 */
#include "quarvel/box/ssh_client_exit.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

using Kind = SshClientExit::Kind;

TEST(SshClientExit, TellsPlinkByItsFileName) {
    // Both slash styles count as separators and a trailing .exe is ignored.
    for (std::string program : {"plink", "C:\\tools\\plink.exe", "/opt/tools/bin/plink",
                                "./tools/bin/plink", "plink.exe"}) {
        EXPECT_EQ(ssh_client_kind(program), SshClientKind::Plink) << program;
    }
    // The remaining name must be exactly plink: plink2, myplink and plink-x contain it but fall to
    // OpenSsh, which is also the answer for sshpass.
    for (std::string program :
         {"ssh", "sshpass", "plink2", "C:\\tools\\myplink.exe", "/usr/bin/ssh", "plink-x.exe"}) {
        EXPECT_EQ(ssh_client_kind(program), SshClientKind::OpenSsh) << program;
    }
}

TEST(SshClientExit, AppliesTheRulesOfEachClient) {
    const std::string auth = "SSH authentication failed, check credentials in quarvel.conf.";
    const std::string timed_out =
        "Connection timed out, check boxHostnameOrIp configuration setting and make sure that "
        "the box address is accessible";
    const std::string refused =
        "Cannot connect via SSH, check that SSH service is running on port specified in "
        "boxSshPort .conf setting (22 by default)";
    struct Case {
        SshClientKind client;
        int status;
        std::string stderr_bytes;
        Kind kind;
        std::string message;
    };
    // Neither status nor text is enough alone. For plink, "Access denied" is an authentication
    // failure with status 0 but a command result with status 1. For sshpass, 5 means a wrong
    // password, yet a remote command may also exit with 5, so "cat: x: Permission denied" stays a
    // command status. 255 is ssh's own failure code and has no such meaning for plink.
    std::vector<Case> cases = {
        // plink: the end of the trimmed, lower-cased error text decides.
        {SshClientKind::Plink, 0, "Using username \"root\".\r\nAccess denied\r\n",
         Kind::ClientError, auth},
        {SshClientKind::Plink, 1, "FATAL ERROR: Network error: Connection timed out\n",
         Kind::ClientError, timed_out},
        {SshClientKind::Plink, 1, "FATAL ERROR: Network error: Connection refused",
         Kind::ClientError, refused},
        {SshClientKind::Plink, 1, "grep: no match", Kind::CommandStatus, ""},
        {SshClientKind::Plink, 0, "", Kind::CommandStatus, ""},
        {SshClientKind::Plink, 255, "whatever", Kind::CommandStatus, ""},
        {SshClientKind::Plink, 1, "Access denied", Kind::CommandStatus, ""},
        // OpenSSH behind sshpass.
        {SshClientKind::OpenSsh, 5, "Permission denied, please try again.\n", Kind::ClientError,
         auth},
        {SshClientKind::OpenSsh, 5,
         "Warning: Permanently added '10.0.0.2' (ED25519) to the list of known hosts.\r\n"
         "Permission denied, please try again.\r\n",
         Kind::ClientError, auth},
        {SshClientKind::OpenSsh, 5, "", Kind::CommandStatus, ""},
        {SshClientKind::OpenSsh, 5, "cat: x: Permission denied\n", Kind::CommandStatus, ""},
        {SshClientKind::OpenSsh, 255, "ssh: connect to host box port 22: Connection refused\r\n",
         Kind::TransportFailure, "ssh: connect to host box port 22: Connection refused"},
        {SshClientKind::OpenSsh, 255, "", Kind::TransportFailure, ""},
        {SshClientKind::OpenSsh, 3, "oops\n", Kind::CommandStatus, ""},
        {SshClientKind::OpenSsh, 0, "Permission denied", Kind::CommandStatus, ""},
    };
    for (const auto& c : cases) {
        SshClientExit exit = classify_ssh_client_exit(c.client, c.status, c.stderr_bytes);
        EXPECT_EQ(exit.kind, c.kind) << c.status << " " << c.stderr_bytes;
        // For a command status the message is not part of the contract, so it is left unchecked.
        if (c.kind != Kind::CommandStatus) {
            EXPECT_EQ(exit.message, c.message) << c.status << " " << c.stderr_bytes;
        }
    }
}

}  // namespace
}  // namespace quarvel
