// Box access against the simulated box: runs on the host side of the box (the runner starts it
// through testbed/box/host-exec), with the box's facts from $QUARVEL_BOX_ENV.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "quarvel/box/box_connection_ssh.h"
#include "quarvel/box/connect_to_box.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/run_process.h"
#include "support/process_table.h"
#include "support/test_support.h"

namespace quarvel {
namespace {

// Checks logging in to the box over SSH and Telnet, with the facts the fixture reads from the
// box's environment file. Where a login should work, the tests compare the connection with those
// facts and with what the box's kernel says through a separate way in. Where it should fail, they
// catch the connection error and unpack the cause stored in it, which this helper turns into text.
// The last test also watches the process table while a command runs in a second thread.
std::string error_message(const std::exception_ptr& error) {
    try {
        // An exception_ptr can be read only by throwing it again. Something that is neither a
        // QuarvelError nor a std::exception passes on to the caller.
        std::rethrow_exception(error);
    } catch (const QuarvelError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    }
}

class BoxAccessE2E : public ::testing::Test {
protected:
    // Runs before each test, so each has a fresh copy of the facts. Without a readable facts file
    // the test is skipped, not failed.
    void SetUp() override {
        const char* env = std::getenv("QUARVEL_BOX_ENV");
        if (env == nullptr || !std::ifstream(env)) {
            GTEST_SKIP() << "no simulated box (QUARVEL_BOX_ENV); run through ctest";
        }
        facts = testkit::read_box_env(env);
    }

    BoxLoginSettings ssh_login(const std::string& login, const std::string& password) {
        BoxLoginSettings settings;
        settings.host = facts["BOX_IP"];
        settings.login = login;
        settings.password = password;
        settings.config_path = "/etc/quarvel.conf";
        return settings;
    }
    // The 60 s threshold keeps the slow-connection warning out of ordinary Telnet tests; the
    // slow-login test lowers it to 0 to provoke the warning.
    BoxLoginSettings telnet_login(const std::string& login, const std::string& password) {
        BoxLoginSettings settings = ssh_login(login, password);
        settings.connect_by_telnet = true;
        settings.telnet_connection_warning_threshold_ms = 60000;
        return settings;
    }
    static BoxAccessSettings access(int command_timeout_s = 15) {
        BoxAccessSettings settings;
        settings.box_command_timeout_s = command_timeout_s;
        return settings;
    }

    // What the box's kernel says, read inside the box.
    std::string box_file(const std::string& path) {
        // Goes through the testbed's exec tool, not the connection under test, so that the
        // expected value comes from an independent source.
        RunResult run =
            run_process({facts["BOX_TESTBED_DIR"] + "/exec", facts["BOX_NAME"], "--", "cat", path});
        std::string text = run.stdout_data;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        return text;
    }

    // Used for SSH and Telnet alike. The speed is compared as text, so a carriage return left over
    // from a terminal would show up as a difference.
    void expect_link_facts(const BoxConnection& box, bool root) {
        EXPECT_EQ(box.ip, facts["BOX_IP"]);
        EXPECT_EQ(box.local_ip, facts["HOST_IP"]);
        EXPECT_EQ(box.eth_name, "eth0");
        EXPECT_EQ(box.eth_speed, box_file("/sys/class/net/eth0/speed"));
        EXPECT_EQ(box.is_root, root);
    }

    // Looked up with operator[], which gives an empty string for a fact the file lacks.
    std::map<std::string, std::string> facts;
};

TEST_F(BoxAccessE2E, PingAnswersAndSilenceIsReported) {
    EXPECT_NO_THROW(_try_ping_box(facts["BOX_IP"]));
    // The /30's network address: on the box's own link, held by nobody.
    std::string box_ip = facts["BOX_IP"];
    // Clearing the two low bits gives the first of the /30's four addresses: a last octet of 6
    // becomes 4.
    int last = std::stoi(box_ip.substr(box_ip.rfind('.') + 1)) & ~3;
    std::string silent = box_ip.substr(0, box_ip.rfind('.') + 1) + std::to_string(last);
    try {
        _try_ping_box(silent);
        // FAIL records the failure and returns from the test, so reaching this line means the ping
        // raised no error.
        FAIL() << "no error for " << silent;
    } catch (const BoxConnectionError& e) {
        EXPECT_EQ(e.message(),
                  "The box is not accessible via ping (ICMP). Check if the box is powered on and "
                  "connected to the network; check config option boxHostnameOrIp.");
    }
}

TEST_F(BoxAccessE2E, SshWithPasswordAsRoot) {
    testkit::ScratchDir scratch;
    auto log_path = scratch.path() / "run.log";
    // Opened before the login, so that whatever the login itself logs is part of the text searched
    // for the password below.
    log::open(log_path.string());
    auto box = _connect_to_box(ssh_login("root", facts["BOX_ROOT_PASSWORD"]), access());
    expect_link_facts(*box, true);
    EXPECT_EQ(box->eval("hostname"), facts["BOX_HOSTNAME"]);
    // Even with su the result must carry the command as the caller wrote it, without a sudo
    // prefix.
    EXPECT_EQ(box->sh("echo $0", {.su = true, .stdout_sink = nullptr}).command, "echo $0");
    EXPECT_EQ(box->eval("cat", {.stdin_text = "fed through stdin"}), "fed through stdin");
    EXPECT_TRUE(box->get_file_content("/etc/os-release"));
    // A missing file is an empty optional, not an exception.
    EXPECT_EQ(box->get_file_content("/no/such/file"), std::nullopt);
    log::close();
    std::string log_text = testkit::read_file(log_path);
    // An empty log would pass this check too, so the next one shows that commands really were
    // logged.
    EXPECT_EQ(log_text.find(facts["BOX_ROOT_PASSWORD"]), std::string::npos);
    EXPECT_NE(log_text.find("Remote command finished with exit status 0"), std::string::npos);
}

TEST_F(BoxAccessE2E, SshWithPasswordAsSudoUser) {
    auto box =
        _connect_to_box(ssh_login(facts["BOX_SUDO_USER"], facts["BOX_SUDO_PASSWORD"]), access());
    expect_link_facts(*box, false);
    // The pair shows that su raises the rights for one command and that the login itself stays
    // unprivileged.
    EXPECT_EQ(box->eval("id -u", {.su = true}), "0");
    EXPECT_NE(box->eval("id -u"), "0");
}

TEST_F(BoxAccessE2E, SshWithKey) {
    for (auto [user, root] :
         {std::pair{std::string("root"), true}, std::pair{facts["BOX_SUDO_USER"], false}}) {
        // The password is left empty, so the key has to do the work.
        BoxLoginSettings login = ssh_login(user, "");
        login.ssh_key = facts["BOX_SSH_KEY"];
        auto box = _connect_to_box(login, access());
        expect_link_facts(*box, root);
    }
}

TEST_F(BoxAccessE2E, TelnetAsRootAndAsSudoUser) {
    auto root = _connect_to_box(telnet_login("root", facts["BOX_ROOT_PASSWORD"]), access());
    EXPECT_EQ(root->connection_type_name, "Telnet");
    expect_link_facts(*root, true);
    // No exit status over Telnet: a failing command still counts as success.
    EXPECT_EQ(root->sh("false", {.stdout_sink = nullptr}).return_code, 0);
    // The box's printf turns \033 into ESC. The colour codes must be gone, the inner line end
    // stays CR LF, the final one is dropped, and stderr arrives in the same text.
    EXPECT_EQ(root->eval("printf 'a\\033[0;32mb\\033[0m\\n'; echo err >&2"), "ab\r\nerr");

    auto sudo_user =
        _connect_to_box(telnet_login(facts["BOX_SUDO_USER"], facts["BOX_SUDO_PASSWORD"]), access());
    expect_link_facts(*sudo_user, false);
    EXPECT_EQ(sudo_user->eval("id -u", {.su = true}), "0");
}

TEST_F(BoxAccessE2E, WrongPasswordIsTheCauseOfTheConnectionError) {
    // First contact with the box: ssh also notes that it recorded the host key.
    run_process({"ssh-keygen", "-R", facts["BOX_IP"]});
    // The first attempt meets an unknown host key, the second a recorded one. Both must give the
    // same cause, so ssh's note about the key may not leak into the message.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            _connect_to_box(ssh_login("root", "wrong-password"), access());
            FAIL() << "no error";
        } catch (const BoxConnectionError& e) {
            EXPECT_EQ(e.message(),
                      "Can't connect to the box: check box configuration settings (host, login, "
                      "password and so on).");
            // Must be fatal, since the next line indexes the vector.
            ASSERT_EQ(e.original_exception().size(), 1u);
            EXPECT_EQ(error_message(e.original_exception()[0]),
                      "SSH authentication failed, check credentials in quarvel.conf.");
        }
    }
    try {
        // Over Telnet a wrong password shows up as the general execution error, not as an
        // authentication failure. The command timeout is 3 s here instead of 15.
        _connect_to_box(telnet_login("root", "wrong-password"), access(3));
        FAIL() << "no error";
    } catch (const BoxConnectionError& e) {
        ASSERT_EQ(e.original_exception().size(), 1u);
        EXPECT_EQ(error_message(e.original_exception()[0]),
                  "Fatal remote command execution error. Check boxHostnameOrIp, boxLogin and "
                  "boxPassword in quarvel.conf and make sure that the Box address is accessible.");
    }
}

TEST_F(BoxAccessE2E, RefusedPorts) {
    BoxLoginSettings ssh = ssh_login("root", facts["BOX_ROOT_PASSWORD"]);
    // Relies on nothing listening on port 2 of the box. ssh's own refusal text is passed through
    // as the cause, while Telnet has a message of its own.
    ssh.ssh_port = 2;
    BoxLoginSettings telnet = telnet_login("root", facts["BOX_ROOT_PASSWORD"]);
    telnet.telnet_port = 2;
    struct Case {
        BoxLoginSettings login;
        std::string cause;
    };
    for (const auto& [login, cause] :
         {Case{ssh, "ssh: connect to host " + facts["BOX_IP"] + " port 2: Connection refused"},
          Case{telnet,
               "Cannot connect via Telnet, check that Telnet service is running on port specified "
               "in boxTelnetPort .conf setting (23 by default)."}}) {
        try {
            _connect_to_box(login, access());
            FAIL() << "no error";
        } catch (const BoxConnectionError& e) {
            ASSERT_EQ(e.original_exception().size(), 1u);
            EXPECT_EQ(error_message(e.original_exception()[0]), cause);
        }
    }
}

TEST_F(BoxAccessE2E, SudoThatAsksForAPassword) {
    // The login works here and the sudo check after it fails, hence another exception type than
    // for connection errors. Only the start and the end of the message are fixed; what stands
    // between them may differ between SSH and Telnet.
    const std::string head =
        "Sudo is not configured properly, check that user is root or can run `sudo true` without "
        "typing a password.\nDetails of the error:\nCommand `sudo -n echo \"this is a test "
        "text\"` failed: ";
    for (auto login : {ssh_login(facts["BOX_ASKPASS_USER"], facts["BOX_ASKPASS_PASSWORD"]),
                       telnet_login(facts["BOX_ASKPASS_USER"], facts["BOX_ASKPASS_PASSWORD"])}) {
        try {
            _connect_to_box(login, access());
            FAIL() << "no error";
        } catch (const BoxPrerequisiteFailed& e) {
            EXPECT_TRUE(e.message().starts_with(head)) << e.message();
            EXPECT_TRUE(e.message().ends_with("sudo: a password is required")) << e.message();
        }
    }
}

TEST_F(BoxAccessE2E, SlowTelnetFirstCommandWarnsAndGoesOn) {
    BoxLoginSettings login = telnet_login("root", facts["BOX_ROOT_PASSWORD"]);
    login.telnet_connection_warning_threshold_ms = 0;  // every real login is slower than that
    ::testing::internal::CaptureStdout();
    auto box = _connect_to_box(login, access());
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("\nWARNING: Telnet connection is very slow, it can affect test results. "
                           "Consider fixing Box system settings (see readme.md for more info).\n"),
              std::string::npos)
        << console;
    // The warning must not harm the connection, which still has to give the right facts.
    expect_link_facts(*box, true);
}

// While a command runs no password shows on a command line, and a command killed at its
// timeout leaves no client process behind on the host. (The box's own processes, which the
// host also sees, are the box's business: its sshd does not stop a command whose client went.)
TEST_F(BoxAccessE2E, TimeoutKillsTheClientAndNoPasswordOnCommandLines) {
    auto box = _connect_to_box(ssh_login("root", facts["BOX_ROOT_PASSWORD"]), access());
    // The pid keeps runs apart. In the command the marker follows `:`, the shell's no-op, so it
    // changes nothing but can be found on command lines.
    const std::string marker = "qv-e2e-timeout-" + std::to_string(::getpid());
    BoxConnectionResult result;
    // sh blocks until the timeout, so it needs its own thread. `result` may be read only after the
    // join.
    std::thread runner([&] {
        result = box->sh("sleep 30; : " + marker, {.timeout_s = 2, .stdout_sink = nullptr});
    });
    // With an error code, a process that ends between the listing and the read gives an empty link
    // instead of an exception.
    std::error_code ignored;
    auto our_pid_namespace = std::filesystem::read_symlink("/proc/self/ns/pid", ignored);
    // The box has its own pid namespace, so comparing namespace links tells host processes from
    // the box's. A link that can't be read counts as not ours.
    auto command_lines = [&](bool host_only) {
        std::vector<std::string> lines;
        for (const auto& process : testkit::process_table()) {
            std::string proc = "/proc/" + std::to_string(process.pid);
            if (host_only &&
                std::filesystem::read_symlink(proc + "/ns/pid", ignored) != our_pid_namespace) {
                continue;
            }
            lines.push_back(testkit::read_file(proc + "/cmdline"));
        }
        return lines;
    };
    bool seen_running = false;
    // Fifteen looks 100 ms apart take about 1.5 s, which fits inside the command's 2 s timeout.
    for (int i = 0; i < 15; ++i) {
        for (const auto& line : command_lines(false)) {
            EXPECT_EQ(line.find(facts["BOX_ROOT_PASSWORD"]), std::string::npos) << line;
            // Without having seen the command at least once, finding no password would prove
            // nothing.
            seen_running = seen_running || line.find(marker) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    runner.join();
    EXPECT_TRUE(seen_running);
    // A command cut off by the timeout has no exit status, so the optional stays empty.
    EXPECT_FALSE(result.return_code);
    EXPECT_EQ(result.message,
              "Unable to execute remote command via ssh: timeout of 2 seconds expired.");
    // Give a client that outlived its killed parent a moment to go.
    std::vector<std::string> left;
    for (int i = 0; i < 20; ++i) {
        left.clear();
        for (const auto& line : command_lines(true)) {
            if (line.find(marker) != std::string::npos) {
                left.push_back(line);
            }
        }
        if (left.empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The message is built only on failure, when `left` has an element, so front() is not reached
    // on an empty vector.
    EXPECT_TRUE(left.empty()) << left.size() << " processes left, e.g. " << left.front();
}

}  // namespace
}  // namespace quarvel
