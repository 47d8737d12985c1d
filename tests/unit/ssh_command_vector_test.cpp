/*
 * Checks the argument vectors built for reaching the box: ssh, wrapped in sshpass when there is a
 * password, on Linux, and plink on Windows. The same SshLogin drives both, and its empty fields
 * leave out the matching arguments. A further test checks that the log text hides the password,
 * which plink takes as an argument.
 */
#include "quarvel/box/ssh_command_vector.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

using Args = std::vector<std::string>;

TEST(SshCommandVector, OpenSshOnLinux) {
    struct Case {
        SshLogin login;
        Args args;
    };
    // The password decides the mode: with one, sshpass is put in front and public keys are turned
    // off, even when a key file is given and still passed with -i. Without one, the two options
    // swap. An empty user leaves the bare host with no @.
    std::vector<Case> cases = {
        {{"box", 22, "root", "secret", ""},
         {"sshpass", "-e", "ssh", "root@box", "-p", "22", "-o", "PubkeyAuthentication=no", "-o",
          "PasswordAuthentication=yes", "-o", "StrictHostKeyChecking=accept-new"}},
        {{"10.0.0.2", 2222, "", "", ""},
         {"ssh", "10.0.0.2", "-p", "2222", "-o", "PubkeyAuthentication=yes", "-o",
          "PasswordAuthentication=no", "-o", "StrictHostKeyChecking=accept-new"}},
        {{"box", 22, "admin", "", "/keys/id"},
         {"ssh", "admin@box", "-p", "22", "-o", "PubkeyAuthentication=yes", "-o",
          "PasswordAuthentication=no", "-o", "StrictHostKeyChecking=accept-new", "-i", "/keys/id"}},
        {{"box", 22, "admin", "pw", "/keys/id"},
         {"sshpass", "-e", "ssh", "admin@box", "-p", "22", "-o", "PubkeyAuthentication=no", "-o",
          "PasswordAuthentication=yes", "-o", "StrictHostKeyChecking=accept-new", "-i",
          "/keys/id"}},
    };
    // The plink path is passed although Linux has no use for it; it must not show up in the
    // result.
    for (const auto& [login, args] : cases) {
        EXPECT_EQ(build_ssh_args(HostSystem::Linux, "/unused/plink", login), args);
    }
}

TEST(SshCommandVector, PasswordNeverOnTheLinuxCommandLine) {
    Args args = build_ssh_args(HostSystem::Linux, "", {"box", 22, "root", "s3cr3t!", "/k"});
    // sshpass -e reads the password from the environment, so no element may contain it, not even
    // as part of a longer one.
    for (const auto& element : args) {
        EXPECT_EQ(element.find("s3cr3t!"), std::string::npos) << element;
    }
}

TEST(SshCommandVector, PlinkOnWindows) {
    struct Case {
        SshLogin login;
        Args args;
    };
    const std::string plink = "C:\\tools\\plink.exe";
    // plink spells the port option -P, and -batch keeps it from stopping at a prompt.
    std::vector<Case> cases = {
        {{"box", 22, "root", "secret", ""},
         {plink, "root@box", "-P", "22", "-pw", "secret", "-batch"}},
        {{"box", 2022, "", "", "C:\\keys\\box.ppk"},
         {plink, "box", "-P", "2022", "-batch", "-i", "C:\\keys\\box.ppk"}},
        {{"box", 22, "root", "pw", "k.ppk"},
         {plink, "root@box", "-P", "22", "-pw", "pw", "-batch", "-i", "k.ppk"}},
    };
    for (const auto& [login, args] : cases) {
        EXPECT_EQ(build_ssh_args(HostSystem::Windows, plink, login), args);
    }
}

TEST(SshCommandVector, LogMasksThePlinkPassword) {
    Args args = build_ssh_args(HostSystem::Windows, "plink", {"box", 22, "root", "secret", ""});
    args.insert(args.end(), {"-hostkey", "SHA256:abc"});
    // The element after -pw is masked with eight asterisks whatever its length, here six
    // characters; arguments appended later print unchanged.
    EXPECT_EQ(format_ssh_args_for_log(args),
              "SSH command:\n    plink\n    root@box\n    -P\n    22\n    -pw\n    ********\n"
              "    -batch\n    -hostkey\n    SHA256:abc");
}

}  // namespace
}  // namespace quarvel
