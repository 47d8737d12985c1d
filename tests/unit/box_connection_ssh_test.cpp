/*
 * Runs BoxConnectionSSH against fake ssh, sshpass and plink programs and checks what it starts,
 * returns, throws and logs. The fixture puts the fakes first on PATH, then builds a connection for
 * a Linux host, which goes through OpenSSH, or for a Windows host, which goes through plink. The
 * fakes record each invocation with its arguments and the password found in its environment, and
 * the tests read those records back. Environment variables choose how a fake fails or what box it
 * plays, so they have to be set before the command runs.
 */
#include "quarvel/box/box_connection_ssh.h"

#include <gtest/gtest.h>

#include <sstream>

#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/run_process.h"
#include "support/lib/captured_log.h"
#include "support/lib/fake_ssh_client.h"
#include "support/lib/fast_clock.h"
#include "support/process_table.h"
#include "support/test_support.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using testkit::FakeSshClient;
using testkit::ScopedEnv;

// Both clients' login failures are turned into this one text, whatever the client itself printed.
const std::string AUTH_FAILED = "SSH authentication failed, check credentials in quarvel.conf.";

// The fake clients first on PATH, for the OpenSSH vector that names "ssh" and "sshpass".
class BoxConnectionSSHTest : public ::testing::Test {
protected:
    // The timeout and the output cap are the connection's own limits; a test lowers them to reach
    // a limit quickly. An empty password selects plain ssh without sshpass.
    BoxConnectionSSH linux_connection(const std::string& password, int timeout_s = 15,
                                      std::size_t output_cap_bytes = MAX_CAPTURED_OUTPUT_BYTES) {
        BoxAccessSettings settings;
        settings.box_command_timeout_s = timeout_s;
        settings.box_command_output_cap_bytes = output_cap_bytes;
        return BoxConnectionSSH(settings, HostSystem::Linux, "10.0.0.2", 22, "root", password, "");
    }
    BoxConnectionSSH windows_connection(const std::string& password) {
        BoxAccessSettings settings;
        // Plink is started from the path in the settings, so this connection does not depend on
        // the PATH set below.
        settings.plink_bin = client.plink_path();
        return BoxConnectionSSH(settings, HostSystem::Windows, "10.0.0.2", 22, "root", password,
                                "");
    }

    // Has to stay declared before path, whose initializer calls client.dir(): members are built in
    // declaration order and destroyed in reverse.
    FakeSshClient client;
    ScopedEnv path{"PATH", client.dir().string() + ":" + std::getenv("PATH")};
};

TEST_F(BoxConnectionSSHTest, PasswordTravelsInTheEnvironmentOnly) {
    auto connection = linux_connection("pa ss'word");
    std::ostringstream out;
    auto result = connection.sh("echo hi", {.stdout_sink = &out});
    EXPECT_EQ(result.return_code, 0);
    EXPECT_EQ(out.str(), "hi\n");

    auto calls = client.invocations();
    // One command leaves two records, as sshpass is a program of its own that starts ssh; without
    // a password there is just one.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].program, "sshpass");
    EXPECT_EQ(calls[0].sshpass, "pa ss'word");
    // With -e, sshpass takes the password from the SSHPASS variable. Public keys are turned off so
    // that the password is what decides the login, and accept-new takes an unknown host's key
    // without a prompt but still refuses a changed one.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{
                                 "-e", "ssh", "root@10.0.0.2", "-p", "22", "-o",
                                 "PubkeyAuthentication=no", "-o", "PasswordAuthentication=yes",
                                 "-o", "StrictHostKeyChecking=accept-new", "echo hi"}));
    // States the rule apart from the exact list above, so it still holds if the options are
    // changed: other users of the machine can read a process's arguments.
    for (const auto& arg : calls[0].args) {
        EXPECT_EQ(arg.find("pa ss'word"), std::string::npos);
    }
}

TEST_F(BoxConnectionSSHTest, WithoutPasswordNoSshpassAndNoSecretInTheEnvironment) {
    auto connection = linux_connection("");
    ASSERT_TRUE(connection.sh("true"));
    auto calls = client.invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "ssh");
    EXPECT_EQ(calls[0].sshpass, std::nullopt);
}

TEST_F(BoxConnectionSSHTest, StatusOutputsStdinAndVerbose) {
    auto connection = linux_connection("pw");
    std::ostringstream out;
    std::ostringstream err;
    auto result = connection.sh("cat; echo to-err >&2; exit 3", {.stdout_sink = &out,
                                                                 .stderr_sink = &err,
                                                                 .stdin_text = "line 1\nline 2\n",
                                                                 .verbose = true});
    // A non-zero exit of the remote command is an ordinary result: the status comes back, nothing
    // is thrown, and both outputs still reach their sinks.
    EXPECT_EQ(result.return_code, 3);
    EXPECT_EQ(result.command, "cat; echo to-err >&2; exit 3");
    EXPECT_EQ(out.str(), "line 1\nline 2\n");
    EXPECT_EQ(err.str(), "to-err\n");
    auto args = client.invocations().back().args;
    ASSERT_GE(args.size(), 2u);
    // The remote command is the last argument, so size - 2 is the option right before it.
    EXPECT_EQ(args[args.size() - 2], "-v");
}

TEST_F(BoxConnectionSSHTest, ControlCharactersOfTheOutputAreEscapedInTheLogAndOnTheConsole) {
    testkit::CapturedLog log;
    auto connection = linux_connection("pw");
    // A title, a colour, C1 CSI in UTF-8 and as a stray byte, NUL, a lone CR; a CR LF line end.
    ::testing::internal::CaptureStdout();  // the default sink of the output
    // The doubled backslashes leave the octal escapes for the remote printf to turn into bytes.
    // U+009B, sent as \302\233, and the bare byte \233 both come out as \x9b. The CR before a line
    // feed passes unchanged, while the one between e and f is shown as \r.
    ASSERT_TRUE(connection.sh(
        "printf '\\033]0;owned\\007a\\r\\nb\\033[31m\\302\\233c\\233d\\000e\\rf\\n'"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\\x1b]0;owned\\x07a\r\nb\\x1b[31m\\x9bc\\x9bd\\x00e\\rf\n");
    const std::string text = log.text();
    // The log escapes as the console does and also indents each output line by eight spaces.
    EXPECT_NE(text.find("    stdout:\n        \\x1b]0;owned\\x07a\r\n"
                        "        b\\x1b[31m\\x9bc\\x9bd\\x00e\\rf\n"),
              std::string::npos)
        << text;
}

TEST_F(BoxConnectionSSHTest, ATimeoutKillsTheClientAndLeavesNothingBehind) {
    // The client runs for real and never answers: its one-second limit passes in 100 ms.
    FastClock clock(10);
    auto connection = linux_connection("pw", 1);
    // Placed after a # in the command, the marker changes nothing in what the shell does but makes
    // the processes that carry the command recognisable.
    const std::string marker = "qv-ssh-timeout-marker";
    std::ostringstream out;
    auto result = connection.sh("echo early; sleep 30 # " + marker, {.stdout_sink = &out});
    EXPECT_FALSE(result.return_code);
    EXPECT_EQ(result.message,
              "Unable to execute remote command via ssh: timeout of 1 seconds expired.");
    EXPECT_EQ(result.command, "echo early; sleep 30 # " + marker);
    // What arrived before the timeout is dropped: "early" was printed, yet the sink stays empty.
    EXPECT_EQ(out.str(), "");
    // A process that ends between the listing and the read gives an empty command line, which
    // counts as gone.
    for (const auto& process : testkit::process_table()) {
        std::string cmdline =
            testkit::read_file("/proc/" + std::to_string(process.pid) + "/cmdline");
        EXPECT_EQ(cmdline.find(marker), std::string::npos) << "left behind: pid " << process.pid;
    }
    // Here the limit comes with the call rather than from the connection, and the same message
    // arrives as an exception because the call asks for one.
    auto e = testkit::thrown<BoxCommandError>(
        [&] { connection.sh("sleep 30", {.timeout_s = 1, .throw_exception_on_error = true}); });
    EXPECT_EQ(e->message(),
              "Unable to execute remote command via ssh: timeout of 1 seconds expired.");
}

TEST_F(BoxConnectionSSHTest, AnOutputBeyondTheCapIsATransportFailure) {
    // A small cap: going past it is the case, not the size of the default one.
    const std::size_t cap = 1024 * 1024;
    auto connection = linux_connection("pw", 15, cap);
    const std::string message =
        "Unable to execute remote command via ssh: its output is larger than 1 MiB.";
    // Each stream is sent past the cap alone, first standard output, then standard error: 1048577
    // bytes against a cap of 1048576. Either one fails the command, and the sink gets no partial
    // output.
    for (std::string redirect : {"", " >&2"}) {
        std::string command = "head -c " + std::to_string(cap + 1) + " /dev/zero" + redirect;
        std::ostringstream out;
        auto result = connection.sh(command, {.stdout_sink = &out});
        EXPECT_FALSE(result.return_code) << command;
        EXPECT_EQ(result.message, message);
        EXPECT_EQ(out.str(), "");
        SCOPED_TRACE(command);
        EXPECT_EQ(testkit::thrown<BoxCommandError>([&] { connection.eval(command); })->message(),
                  message);
    }
}

TEST_F(BoxConnectionSSHTest, ClientFailuresOfOpenSsh) {
    auto connection = linux_connection("pw");
    {
        // A failed login throws from sh even though the call did not ask for exceptions. The inner
        // block ends this mode before the next one is set.
        ScopedEnv mode("FAKE_SSH_MODE", "openssh-auth-fail");
        EXPECT_EQ(testkit::thrown<BoxCommandError>([&] { connection.sh("true"); })->message(),
                  AUTH_FAILED);
    }
    ScopedEnv mode("FAKE_SSH_MODE", "openssh-refused");
    std::ostringstream out;
    std::ostringstream err;
    // A refused connection, unlike a failed login, comes back as a result without a return code.
    // The client's own error line becomes the message and is kept from the stderr sink, since it
    // is not output of the remote command; eval throws the same text.
    auto result = connection.sh("true", {.stdout_sink = &out, .stderr_sink = &err});
    EXPECT_FALSE(result.return_code);
    EXPECT_EQ(result.message, "ssh: connect to host 10.0.0.2 port 22: Connection refused");
    EXPECT_EQ(result.command, "true");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(testkit::thrown<BoxCommandError>([&] { connection.eval("true"); })->message(),
              "ssh: connect to host 10.0.0.2 port 22: Connection refused");
}

TEST_F(BoxConnectionSSHTest, ClientFailuresOfPlink) {
    auto connection = windows_connection("pw");
    // Without a known key the fake plink would stop at the host key and exit with 1, before the
    // failures meant here.
    connection.supply_host_key("SHA256:fAkEkEy");
    struct Case {
        std::string mode;
        std::string message;
    };
    // For plink a refused connection throws from sh as well, with advice in place of the client's
    // words.
    std::vector<Case> cases = {
        {"plink-access-denied", AUTH_FAILED},
        {"plink-refused",
         "Cannot connect via SSH, check that SSH service is running on port specified in "
         "boxSshPort .conf setting (22 by default)"},
    };
    for (const auto& [mode, message] : cases) {
        ScopedEnv fake_mode("FAKE_SSH_MODE", mode);
        SCOPED_TRACE(mode);
        EXPECT_EQ(testkit::thrown<BoxCommandError>([&] { connection.sh("true"); })->message(),
                  message);
    }
    ScopedEnv fake_mode("FAKE_SSH_MODE", "plink-silent");
    // In this mode nothing is thrown, and plink's exit status of 1 is passed on as if it were the
    // remote command's.
    EXPECT_EQ(connection.sh("true").return_code, 1);
}

TEST_F(BoxConnectionSSHTest, PlinkGetsThePasswordOnItsCommandLineAndTheHostKey) {
    auto connection = windows_connection("pw");
    EXPECT_EQ(connection.sh("true").return_code, 1);  // unknown host key in batch mode
    connection.supply_host_key("SHA256:fAkEkEy");
    EXPECT_EQ(connection.sh("true").return_code, 0);
    auto args = client.invocations().back().args;
    // Plink gets the password after -pw, and -batch makes it fail where it would otherwise prompt.
    // The host key appears only once it has been supplied, and the command stays last.
    EXPECT_EQ(args, (std::vector<std::string>{"root@10.0.0.2", "-P", "22", "-pw", "pw", "-batch",
                                              "-hostkey", "SHA256:fAkEkEy", "true"}));
    EXPECT_EQ(client.invocations().back().sshpass, std::nullopt);
}

TEST_F(BoxConnectionSSHTest, MissingOrForbiddenClientProgram) {
    testkit::ScratchDir empty;
    {
        // Replaces PATH outright instead of extending it, so neither the fakes nor installed
        // clients can be found. sshpass is the one named because it is the first program of the
        // command; the wording is shared with plink. The system's own error is kept as the single
        // cause.
        ScopedEnv no_clients("PATH", empty.path().string());
        auto connection = linux_connection("pw");
        auto e = testkit::thrown<QuarvelError>([&] { connection.sh("true"); });
        EXPECT_EQ(e->message(), "Unable to find plink executable file: 'sshpass'");
        EXPECT_EQ(e->original_exception().size(), 1u);
    }
    BoxAccessSettings settings;
    // The file exists but is created without execute permission, so starting it fails in another
    // way than a missing program does, and the message says "run" instead of "find".
    settings.plink_bin = empty.write("plink.exe", "not a program").string();
    BoxConnectionSSH connection(settings, HostSystem::Windows, "box", 22, "root", "pw", "");
    EXPECT_EQ(testkit::thrown<QuarvelError>([&] { connection.sh("true"); })->message(),
              "Unable to run plink executable file: '" + settings.plink_bin + "'");
}

TEST_F(BoxConnectionSSHTest, ConnectionAddressesComeFromSshConnection) {
    auto connection = linux_connection("pw");
    // SSH_CONNECTION holds the client's address and port, then the server's. The first address
    // therefore becomes local_ip and the third word becomes ip.
    connection.obtain_connection_info();
    EXPECT_EQ(connection.ip, "10.0.0.2");
    EXPECT_EQ(connection.local_ip, "10.0.0.1");
    EXPECT_TRUE(connection.is_root);
    EXPECT_EQ(connection.eth_name, "eth0");
    EXPECT_EQ(connection.eth_speed, "1000");
}

// The addresses go into box commands, camera URLs and the camera tool's arguments as they are.
TEST_F(BoxConnectionSSHTest, ABoxThatNamesNoNumericAddressIsRefused) {
    // The third word stands where the box's address belongs. Pasted into a shell command, its
    // semicolon would start a second command, so it is refused by its form.
    ScopedEnv reply("FAKE_BOX_SSH_CONNECTION", "10.0.0.1 50000 box.example;reboot 22");
    auto connection = linux_connection("pw");
    EXPECT_EQ(
        testkit::thrown<BoxCommandError>([&] { connection.obtain_connection_info(); })->message(),
        "Unable to read SSH connection information: the box's address "
        "'box.example;reboot' is not a numeric IP address.");
    // The address is checked before it is stored, so a refused one leaves ip unset.
    EXPECT_EQ(connection.ip, std::nullopt);
}

TEST_F(BoxConnectionSSHTest, LogShowsCommandsAndOutputsButNoPassword) {
    testkit::ScratchDir scratch;
    auto log_path = scratch.path() / "ssh.log";
    log::open(log_path.string());
    {
        // No command is run on this connection: building it is enough to put its argument list,
        // with the password masked, into the log.
        auto plink = windows_connection("pw-XYZZY");
        auto ssh = linux_connection("pw-XYZZY");
        // A null stdout sink discards the output for the caller only; the log below still shows
        // it.
        ssh.sh("printf 'a\\nb\\n'; printf '\\377' >&2", {.stdout_sink = nullptr});
        ssh.sh("cat >/dev/null", {.stdin_text = "in 1\nin 2"});
    }
    // Closed before reading, so that the file holds the complete log.
    log::close();
    std::string text = testkit::read_file(log_path);
    EXPECT_EQ(text.find("pw-XYZZY"), std::string::npos) << text;
    EXPECT_NE(text.find("    -pw\n    ********\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Executing remote command:\n    printf 'a\\nb\\n'; printf '\\377' >&2\n"
                        "    stdin:\n        N/A\n"),
              std::string::npos)
        << text;
    // The log ends each block with a line feed of its own. Output "a\nb\n" is therefore followed
    // by an empty line, while the stdin text "in 1\nin 2" below, which has no final line feed, is
    // not. The byte \377 is not valid UTF-8 and appears as \xff.
    EXPECT_NE(text.find("Remote command finished with exit status 0\n    stdout:\n        a\n"
                        "        b\n\n    stderr:\n        \\xff\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    stdin:\n        in 1\n        in 2\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace quarvel
