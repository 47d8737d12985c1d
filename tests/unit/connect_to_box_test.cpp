/*
 * Checks the way from configuration files to an open connection: reading the login settings,
 * pinging the host, then connecting over SSH or Telnet and learning about the link. No real box is
 * needed. For SSH, a fake client's directory leads PATH and records each call for the tests to
 * read back, and for Telnet a fake box answers on the loopback address. The host system is passed
 * as an argument, so the Windows branches also run elsewhere. Environment variables choose the
 * fake's behaviour and must stay set while connecting.
 */
#include "quarvel/box/connect_to_box.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "quarvel/box/box_connection_ssh.h"
#include "quarvel/box/pinger.h"
#include "quarvel/box/ssh_pass_installed.h"
#include "quarvel/config/config_parser.h"
#include "quarvel/config/option_catalogue.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"
#include "support/lib/fake_ssh_client.h"
#include "support/lib/fake_telnet_box.h"
#include "support/test_support.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using testkit::FakeSshClient;
using testkit::ScopedEnv;

TEST(BoxLoginSettings, ReadFromBothConfigurations) {
    testkit::ScratchDir dir;
    auto conf_path = dir.write("quarvel.conf",
                               "boxHostnameOrIp = 10.0.0.2\nboxLogin = admin\nboxPassword = pw\n"
                               "boxSshPort = 2022\nboxConnectByTelnet = true\n"
                               "boxTelnetPort = 2323\nboxSshKey = /keys/box\n"
                               "vmsUser = admin\nvmsPassword = x\n");
    auto ini_path = dir.write("quarvel.ini", "boxTelnetConnectionWarningThresholdMs = 250\n");
    ConfigParser conf(conf_path.string(), conf_definition());
    ConfigParser ini(ini_path.string(), ini_definition(), true);
    // The box's address, ports and credentials come from the .conf, and the Telnet warning
    // threshold from the .ini.
    BoxLoginSettings login = _box_login_settings(conf, ini);
    EXPECT_TRUE(login.connect_by_telnet);
    EXPECT_EQ(login.telnet_port, 2323);
    EXPECT_EQ(login.ssh_port, 2022);
    EXPECT_EQ(login.host, "10.0.0.2");
    EXPECT_EQ(login.login, "admin");
    EXPECT_EQ(login.password, "pw");
    EXPECT_EQ(login.ssh_key, "/keys/box");
    // The path travels with the login so that a connection error can name the file to correct.
    EXPECT_EQ(login.config_path, conf.filepath());
    EXPECT_EQ(login.telnet_connection_warning_threshold_ms, 250);

    auto minimal_path =
        dir.write("minimal.conf", "boxHostnameOrIp = box\nvmsUser = a\nvmsPassword = b\n");
    ConfigParser minimal(minimal_path.string(), conf_definition());
    // The file does not exist; passing true makes that acceptable, and the threshold falls back to
    // its default of 1000.
    ConfigParser no_ini((dir.path() / "absent.ini").string(), ini_definition(), true);
    BoxLoginSettings defaults = _box_login_settings(minimal, no_ini);
    EXPECT_FALSE(defaults.connect_by_telnet);
    EXPECT_EQ(defaults.ssh_port, 22);
    EXPECT_EQ(defaults.telnet_port, 23);
    EXPECT_EQ(defaults.login, "");
    EXPECT_EQ(defaults.password, "");
    EXPECT_EQ(defaults.telnet_connection_warning_threshold_ms, 1000);
}

TEST(Pinger, CommandPerHostSystem) {
    // The default host system depends on where the test runs, so this check is made only where the
    // expected program exists.
    if (std::filesystem::exists("/bin/ping")) {
        EXPECT_EQ(Pinger("box")._ping_command(),
                  (std::vector<std::string>{"/bin/ping", "-c1", "box"}));
    }
    testkit::ScratchDir windir;
    // An empty file will do, because the command is only put together here and not run.
    windir.write("System32/ping.exe", "");
    ScopedEnv env("WINDIR", windir.path().string());
    EXPECT_EQ(Pinger("10.0.0.2", HostSystem::Windows)._ping_command(),
              (std::vector<std::string>{windir.path().string() + "/System32/ping.exe", "-n", "1",
                                        "10.0.0.2"}));
}

TEST(Pinger, WindowsWithoutPingOrWindir) {
    testkit::ScratchDir windir;
    {
        // The inner block restores WINDIR before the variable is removed for the second half of
        // the test.
        ScopedEnv env("WINDIR", windir.path().string());
        auto e = testkit::thrown<PingProgramMissing>([&] { Pinger("box", HostSystem::Windows); });
        std::string native = windir.path().string() + "/System32/ping.exe";
        // The message shows the path in Windows form with each backslash doubled, so
        // /System32/ping.exe is expected as \\System32\\ping.exe. Separators are replaced first,
        // then doubled, which also covers those in the scratch directory's own path.
        std::replace(native.begin(), native.end(), '/', '\\');
        std::string doubled;
        for (char c : native) {
            doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
        }
        EXPECT_EQ(std::string(e->what()), "'" + doubled + "' doesn't exist.");
    }
    ScopedEnv env("WINDIR", std::nullopt);
    // Without WINDIR the program cannot be located at all, and the error carries the variable's
    // name as its key.
    EXPECT_EQ(testkit::thrown<KeyError>([&] { Pinger("box", HostSystem::Windows); })->key(),
              "WINDIR");
}

TEST(TryPingBox, LoopbackAnswersAndTheMissingProgramIsReported) {
    if (!std::filesystem::exists("/bin/ping") && !std::filesystem::exists("/sbin/ping")) {
        GTEST_SKIP() << "no ping program on this host";
    }
    EXPECT_NO_THROW(_try_ping_box("127.0.0.1"));
    testkit::ScratchDir windir;
    // The file has to exist, or the Pinger constructor would already refuse it. The failure wanted
    // here comes later, when the program is started.
    windir.write("System32/ping.exe", "#!/bin/sh\nexit 1\n");
    ScopedEnv env("WINDIR", windir.path().string());
    auto e =
        testkit::thrown<QuarvelError>([&] { _try_ping_box("127.0.0.1", HostSystem::Windows); });
    // The file is there but not executable.
    EXPECT_EQ(e->message(), "Cannot find \"ping\" program on the host: Permission denied");
}

class ConnectToBoxTest : public ::testing::Test {
protected:
    // Leaves the ports and the Telnet switch at their defaults, so the connection goes over SSH to
    // port 22. The config path is made up and serves only to appear in messages.
    BoxLoginSettings ssh_login(const std::string& password) {
        BoxLoginSettings login;
        login.host = "10.0.0.2";
        login.login = "root";
        login.password = password;
        login.config_path = "/etc/quarvel/quarvel.conf";
        return login;
    }
    // Points plink at the fake, since on the Windows branch it is run from this path.
    BoxAccessSettings settings() {
        BoxAccessSettings access;
        access.plink_bin = client.plink_path();
        access.box_command_timeout_s = 5;
        return access;
    }

    // Has to stay above path, whose initialiser asks it for its directory. Members are destroyed
    // in reverse, so PATH is restored before the client goes.
    FakeSshClient client;
    // The fake's directory comes first so that its programs are found before installed ones; the
    // old PATH is kept behind it for ordinary tools such as which.
    ScopedEnv path{"PATH", client.dir().string() + ":" + std::getenv("PATH")};
};

TEST_F(ConnectToBoxTest, LinuxSshLearnsTheLink) {
    auto connection = _connect_to_box(ssh_login("pw"), settings(), HostSystem::Linux);
    EXPECT_EQ(connection->connection_type_name, "SSH");
    EXPECT_EQ(connection->ip, "10.0.0.2");
    EXPECT_EQ(connection->local_ip, "10.0.0.1");
    EXPECT_EQ(connection->eth_name, "eth0");
    EXPECT_EQ(connection->eth_speed, "1000");
    EXPECT_TRUE(connection->is_root);
    std::vector<std::string> commands;
    // Calls of other programs, such as sshpass, are left out. The last argument of an ssh call is
    // the command for the box.
    for (const auto& call : client.invocations()) {
        if (call.program == "ssh") {
            commands.push_back(call.args.back());
        }
    }
    // The order is fixed because later commands are built from earlier answers: the box's address
    // from SSH_CONNECTION is searched for in the output of "ip a", and the interface found there,
    // eth0, gives the two /sys paths.
    EXPECT_EQ(commands, (std::vector<std::string>{
                            "true", "echo $SSH_CONNECTION", "id -u", "ip a | grep -wF 10.0.0.2",
                            "test -d /sys/class/net/eth0", "cat /sys/class/net/eth0/speed"}));
}

TEST_F(ConnectToBoxTest, WindowsPinsTheHostKeyBeforeTheFirstCommand) {
    auto connection = _connect_to_box(ssh_login("pw"), settings(), HostSystem::Windows);
    auto calls = client.invocations();
    // ASSERT rather than EXPECT, as the test must stop before indexing a list that is too short.
    ASSERT_GE(calls.size(), 2u);
    // The first call has no -hostkey yet and runs with -v, whose output reveals the key. The
    // second repeats it with that key pinned. With -batch plink never stops to ask a question.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"root@10.0.0.2", "-P", "22", "-pw", "pw",
                                                       "-batch", "-v", "true"}));
    EXPECT_EQ(calls[1].args,
              (std::vector<std::string>{"root@10.0.0.2", "-P", "22", "-pw", "pw", "-batch",
                                        "-hostkey", "SHA256:fAkEkEy", "true"}));
    EXPECT_EQ(connection->eth_name, "eth0");
}

TEST_F(ConnectToBoxTest, WindowsHostKeyFailure) {
    // In this mode the fake reveals no host key, so the first plink call gives nothing to pin.
    ScopedEnv mode("FAKE_SSH_MODE", "plink-silent");
    auto e = testkit::thrown<BoxCommandError>(
        [&] { _connect_to_box(ssh_login("pw"), settings(), HostSystem::Windows); });
    EXPECT_EQ(e->message(),
              "Unable to connect to the box via ssh; check box credentials in "
              "'/etc/quarvel/quarvel.conf'");
    // The underlying error is kept as an exception pointer and has to be rethrown before its type
    // can be checked. The size is asserted first because the next statement indexes the list.
    ASSERT_EQ(e->original_exception().size(), 1u);
    EXPECT_THROW(std::rethrow_exception(e->original_exception()[0]), SshHostKeyObtainingFailed);
}

TEST_F(ConnectToBoxTest, AuthenticationFailureIsTheCauseOfTheConnectionError) {
    ScopedEnv mode("FAKE_SSH_MODE", "openssh-auth-fail");
    // A rejected login surfaces as a general connection error with general advice, and the precise
    // reason is found in the cause. A failure to obtain the host key, by contrast, is expected as
    // a BoxCommandError.
    auto e = testkit::thrown<BoxConnectionError>(
        [&] { _connect_to_box(ssh_login("wrong"), settings(), HostSystem::Linux); });
    EXPECT_EQ(e->message(),
              "Can't connect to the box: check box configuration settings (host, login, "
              "password and so on).");
    ASSERT_EQ(e->original_exception().size(), 1u);
    auto cause = testkit::thrown<BoxCommandError>(
        [&] { std::rethrow_exception(e->original_exception()[0]); });
    EXPECT_EQ(cause->message(), "SSH authentication failed, check credentials in quarvel.conf.");
}

TEST_F(ConnectToBoxTest, SudoThatAsksForAPassword) {
    // A user id other than 0 means the user is not root, so sudo is tried. Its -n option makes it
    // fail at once instead of waiting for a password.
    ScopedEnv uid("FAKE_BOX_UID", "1000");
    ScopedEnv sudo("FAKE_BOX_SUDO", "ask");
    auto e = testkit::thrown<BoxPrerequisiteFailed>(
        [&] { _connect_to_box(ssh_login("pw"), settings(), HostSystem::Linux); });
    EXPECT_EQ(e->message(),
              "Sudo is not configured properly, check that user is root or can run `sudo "
              "true` without typing a password.\nDetails of the error:\nCommand `sudo -n echo "
              "\"this is a test text\"` failed: sudo: a password is required");
    ScopedEnv sudo_ok("FAKE_BOX_SUDO", "ok");
    auto connection = _connect_to_box(ssh_login("pw"), settings(), HostSystem::Linux);
    // Working sudo is enough to connect, but is_root still describes the user itself.
    EXPECT_FALSE(connection->is_root);
}

TEST_F(ConnectToBoxTest, SshpassMissingStopsBeforeAnyConnection) {
    // PATH is replaced here and not extended, so an sshpass installed on the host cannot be found.
    // which and ssh are supplied, leaving sshpass as the one tool lacking.
    testkit::ScratchDir bin;
    std::filesystem::create_symlink("/usr/bin/which", bin.path() / "which");
    std::filesystem::copy(client.dir() / "ssh", bin.path() / "ssh");
    ScopedEnv no_sshpass("PATH", bin.path().string());
    // Confirms that the prepared PATH really hides sshpass before the connection is tried.
    EXPECT_FALSE(SshPassInstalled().call().success);
    auto e = testkit::thrown<HostPrerequisiteFailed>(
        [&] { _connect_to_box(ssh_login("pw"), settings(), HostSystem::Linux); });
    EXPECT_EQ(e->message(),
              "sshpass is not on PATH (check if it is installed; to install on Ubuntu: `sudo "
              "apt install sshpass`).Details for the error: Command `which sshpass` failed.");
    // No call was recorded, so the check stops the attempt before ssh is started.
    EXPECT_TRUE(client.invocations().empty());
    // Without a password, or on Windows, sshpass is not needed.
    EXPECT_NO_THROW(_connect_to_box(ssh_login(""), settings(), HostSystem::Linux));
}

TEST(ConnectToBox, TelnetWarnsWhenTheFirstCommandIsSlow) {
    // Only the first command is slow: it is the one timed against the threshold.
    testkit::FakeTelnetBox box({.run = [](const std::string& command) -> std::string {
        if (command == "true") {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return "";
        }
        if (command == "id -u") {
            return "0\n";
        }
        // The interface name is the last word of this answer, which is why "lo" turns up both in
        // the speed command below and as eth_name.
        if (command == "ip a | grep -wF 127.0.0.1") {
            return "    inet 127.0.0.1/8 scope host lo\n";
        }
        if (command == "cat /sys/class/net/lo/speed") {
            return "";
        }
        return "";
    }});
    BoxLoginSettings login;
    login.connect_by_telnet = true;
    login.telnet_port = box.port();
    login.host = "127.0.0.1";
    login.login = "root";
    login.password = "secret";
    // The first command takes at least 50 ms, well over the threshold of 10 and far below 60000,
    // so the same box gives a warning in the first round and none in the second.
    for (auto [threshold_ms, warns] : {std::pair{10LL, true}, std::pair{60000LL, false}}) {
        login.telnet_connection_warning_threshold_ms = threshold_ms;
        ::testing::internal::CaptureStdout();
        auto connection = _connect_to_box(login, BoxAccessSettings{}, HostSystem::Linux);
        std::string console = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(connection->connection_type_name, "Telnet");
        EXPECT_EQ(connection->ip, "127.0.0.1");
        EXPECT_EQ(connection->eth_name, "lo");
        EXPECT_EQ(connection->eth_speed, std::nullopt);
        const std::string warning =
            "\nWARNING: Telnet connection is very slow, it can affect test results. Consider "
            "fixing Box system settings (see readme.md for more info).\n";
        // Compares presence with the expected flag, so the second round also fails if the warning
        // appears when it should not.
        EXPECT_EQ(console.find(warning) != std::string::npos, warns) << console;
    }
}

// The login is left empty and no fake box is started. The error arrives as a BoxCommandError
// itself, not as the cause inside a connection error as with a rejected SSH login.
TEST(ConnectToBox, TelnetWithoutLoginIsRefusedUnwrapped) {
    BoxLoginSettings login;
    login.connect_by_telnet = true;
    login.host = "127.0.0.1";
    login.password = "secret";
    EXPECT_THROW(_connect_to_box(login, BoxAccessSettings{}, HostSystem::Linux), BoxCommandError);
}

}  // namespace
}  // namespace quarvel
