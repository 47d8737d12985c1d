/*
 * Checks the behaviour that box connections share whatever the transport, using a fake that
 * answers commands from a table and records what was sent. Commands go through sh or eval, which
 * add the sudo prefix, choose the timeout and turn the raw result into a status, an optional text
 * or an exception. A return code that is absent means that the transport failed, and a nonzero one
 * means that the command ran and failed. The later tests cover obtain_connection_info, which asks
 * for the user id, finds the adapter that serves the box address, and then reads its speed.
 */
#include "quarvel/box/box_connection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "quarvel/core/errors.h"
#include "quarvel/core/run_process.h"
#include "support/lib/fake_box_connection.h"
#include "support/test_support.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using testkit::CannedReply;
using testkit::FakeBoxConnection;
using testkit::ScratchDir;

// The two limits differ in the tests so that the recorded timeout tells which setting was used.
BoxAccessSettings settings_with_timeouts(int command_s, int file_s) {
    BoxAccessSettings settings;
    settings.box_command_timeout_s = command_s;
    settings.box_get_file_content_timeout_s = file_s;
    return settings;
}

// Three outcomes have to stay apart: an empty text for success without output, nullopt for a
// nonzero status, and an exception when no status came back.
TEST(BoxConnection, EvalTellsEmptyFromAbsentAndRaisesTransportFailures) {
    FakeBoxConnection box;
    // A canned reply lists the return code, standard output, standard error and the transport's
    // message, in that order.
    box.on("true", {0, "", "", ""});
    box.on("echo hi", {0, "  hi there \n\n", "", ""});
    box.on("false", {1, "partial output", "oops", ""});
    box.on("sleep 99", {std::nullopt, "", "", "Unable to execute remote command via ssh: timeout"});

    EXPECT_EQ(box.eval("true"), "");
    // Blanks and line breaks are trimmed at both ends, but the space inside the text stays.
    EXPECT_EQ(box.eval("echo hi"), "hi there");
    // The partial output is discarded: with a nonzero status eval returns no text at all.
    EXPECT_EQ(box.eval("false"), std::nullopt);
    EXPECT_EQ(testkit::thrown<BoxCommandError>([&] { box.eval("sleep 99"); })->message(),
              "Unable to execute remote command via ssh: timeout");
}

// A result converts to false both for a nonzero status and for a lost connection, so code that
// must tell them apart has to look at return_code.
TEST(BoxConnection, ShReturnsStatusesAndOnlyRaisesTransportFailuresWhenAsked) {
    FakeBoxConnection box;
    box.on("false", {1, "", "", ""});
    box.on("hang", {std::nullopt, "", "", "timed out"});

    auto failed = box.sh("false", {.stdout_sink = nullptr});
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.return_code, 1);
    auto lost = box.sh("hang");
    EXPECT_FALSE(lost);
    EXPECT_FALSE(lost.return_code);
    EXPECT_EQ(lost.message, "timed out");
    EXPECT_EQ(lost.command, "hang");
    EXPECT_THROW(box.sh("hang", {.throw_exception_on_error = true}), BoxCommandError);
    // The flag concerns the transport alone. A command that ran and returned 1 does not raise.
    EXPECT_NO_THROW(box.sh("false", {.throw_exception_on_error = true, .stdout_sink = nullptr}));
}

TEST(BoxConnection, SudoPrefixOnlyForANonRootLogin) {
    FakeBoxConnection box;
    // This reply serves commands that have none of their own, so the test can look purely at what
    // was sent.
    box.otherwise({0, "", "", ""});
    box.sh("id", {.su = true});
    box.eval("id", {.su = true});
    // The prefix is decided at each call from is_root as it is then. The first two commands got
    // it, and the third does not although it asks for su as well.
    box.is_root = true;
    box.sh("id", {.su = true});
    box.sh("id");
    EXPECT_EQ(box.sent_commands(),
              (std::vector<std::string>{"sudo -n id", "sudo -n id", "id", "id"}));
}

// A timeout of 0 counts as not given. With limits of 15 and 30, sh yields 15, 15 and 7, and
// get_file_content yields 30, 30 and 5.
TEST(BoxConnection, TimeoutsDefaultToTheSettings) {
    FakeBoxConnection box(settings_with_timeouts(15, 30));
    box.otherwise({0, "", "", ""});
    box.sh("a");
    box.sh("b", {.timeout_s = 0});
    box.sh("c", {.timeout_s = 7});
    box.get_file_content("/proc/meminfo");
    box.get_file_content("/proc/mounts", {.timeout_s = 0});
    box.get_file_content("/proc/cpuinfo", {.timeout_s = 5});
    std::vector<int> timeouts;
    for (const auto& sent : box.sent()) {
        timeouts.push_back(sent.timeout_s);
    }
    EXPECT_EQ(timeouts, (std::vector<int>{15, 15, 7, 30, 30, 5}));
    // A path without special characters is sent without quotes.
    EXPECT_EQ(box.sent_commands()[3], "cat /proc/meminfo");
}

TEST(BoxConnection, AFileIsReadByItsPathAsOneShellWord) {
    FakeBoxConnection box;
    box.otherwise({0, "", "", ""});
    // The path holds blanks, double quotes, a command substitution, backticks and a single quote.
    // Inside single quotes the shell takes the first four literally; the last is written as '\''
    // which closes the quoting, adds an escaped quote and opens it again.
    box.get_file_content("/tmp/a \"$(reboot)\" `id` b's");
    EXPECT_EQ(box.sent_commands(),
              (std::vector<std::string>{"cat '/tmp/a \"$(reboot)\" `id` b'\\''s'"}));
}

// The sinks are filled despite the status of 3, each with its own stream, and the final line break
// is kept, where eval would trim it.
TEST(BoxConnection, SinksGetTheOutputs) {
    FakeBoxConnection box;
    box.on("cmd", {3, "out\n", "err\n", ""});
    std::ostringstream out;
    std::ostringstream err;
    auto result = box.sh("cmd", {.stdout_sink = &out, .stderr_sink = &err});
    EXPECT_EQ(result.return_code, 3);
    EXPECT_EQ(out.str(), "out\n");
    EXPECT_EQ(err.str(), "err\n");
}

// One way a box may describe its adapter. A reply that is absent is not registered with the fake,
// and eth_name is the name expected in the end.
struct AdapterCase {
    std::string name;
    std::optional<CannedReply> ip_a;
    std::optional<CannedReply> ifconfig;
    std::string eth_name;
};

// The lookup tries ip first and turns to ifconfig when that fails, prints nothing or gives no
// usable name.
TEST(BoxConnection, ObtainConnectionInfoFindsTheAdapter) {
    const std::string ip_a = "ip a | grep -wF 10.0.0.2";
    const std::string ifconfig = "ifconfig | grep -wF -B1 10.0.0.2 | head -n1";
    // From ip the last word of the last line is taken and cut at a colon, so "eth0:1" gives eth0,
    // while ":1" leaves an empty name and leads on to ifconfig. From ifconfig the first word
    // counts, without the colon that the newer format puts after it.
    std::vector<AdapterCase> cases = {
        {"ip a, plain", CannedReply{0, "    inet 10.0.0.2/24 brd 10.0.0.255 scope global eth0\n"},
         std::nullopt, "eth0"},
        {"ip a, alias label",
         CannedReply{0, "    inet 10.0.0.2/24 scope global secondary eth0:1\n"}, std::nullopt,
         "eth0"},
        {"ip a, last token of the last line",
         CannedReply{0,
                     "inet 10.0.0.25/24 scope global wlan0\ninet 10.0.0.2/24 scope global "
                     "enp3s0\n"},
         std::nullopt, "enp3s0"},
        {"old ifconfig", CannedReply{127, "", "sh: ip: not found"},
         CannedReply{0, "eth0      Link encap:Ethernet  HWaddr 00:11:22:33:44:55\n"}, "eth0"},
        {"new ifconfig", CannedReply{0, ""},
         CannedReply{0, "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"}, "eth0"},
        {"ip a, a label that names no adapter",
         CannedReply{0, "inet 10.0.0.2/24 scope global :1\n"},
         CannedReply{0, "eth1: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"}, "eth1"},
    };
    for (const auto& c : cases) {
        FakeBoxConnection box;
        // The first address is the box's and becomes ip, the second is this side's and becomes
        // local_ip. The first one also appears in the grep commands above, so the two must agree.
        box.set_addresses("10.0.0.2", "10.0.0.1");
        box.on("id -u", {0, "1000\n"});
        if (c.ip_a) {
            box.on(ip_a, *c.ip_a);
        }
        if (c.ifconfig) {
            box.on(ifconfig, *c.ifconfig);
        }
        // The adapter's directory is tested before its speed is read. Both commands contain the
        // expected name, so a wrongly parsed one would miss these replies.
        box.on("test -d /sys/class/net/" + c.eth_name, {0});
        box.on("cat /sys/class/net/" + c.eth_name + "/speed", {0, "1000\n"});
        box.obtain_connection_info();
        EXPECT_EQ(box.ip, "10.0.0.2") << c.name;
        EXPECT_EQ(box.local_ip, "10.0.0.1") << c.name;
        EXPECT_FALSE(box.is_root) << c.name;
        EXPECT_EQ(box.eth_name, c.eth_name) << c.name;
        EXPECT_EQ(box.eth_speed, "1000") << c.name;
    }
}

// The box's grep is checked in a local POSIX shell, which a Windows host lacks.
#ifndef _WIN32
// Runs every command in a local shell whose `ip` prints the given lines, so the command's
// own grep decides which lines match.
class LocalShellBox : public FakeBoxConnection {
public:
    // The quoted 'EOF' keeps the shell from expanding anything in the given lines. They must end
    // in a line break, or the closing EOF would not stand on a line of its own.
    explicit LocalShellBox(const std::string& ip_a_lines) {
        dir_.write("ip", "#!/bin/sh\ncat <<'EOF'\n" + ip_a_lines + "EOF\n");
        // The script needs the execute permission to be found and started as a command.
        std::filesystem::permissions(dir_.path() / "ip", std::filesystem::perms::owner_all);
    }

protected:
    BoxConnectionResult _run_command(const std::string& command_sent, int,
                                     const ShOptions& options) const override {
        // The user id, the directory test and the speed still come from the canned replies; just
        // the adapter lookup is run for real. The timeout the caller chose is ignored in both
        // branches.
        if (!command_sent.starts_with("ip a")) {
            return FakeBoxConnection::_run_command(command_sent, 5, options);
        }
        // The scratch directory comes first in PATH, so its ip script is taken before an installed
        // one, while grep is still found in the rest of the inherited PATH.
        RunResult result =
            run_shell(command_sent,
                      {.environment = {{"PATH", dir_.path().string() + ":" + std::getenv("PATH")}},
                       .input = std::nullopt,
                       .timeout_s = 10});
        // This override takes the place of the fake's own handling, so it has to pass the output
        // to the sink itself. The status it returns is that of the pipeline, which means that of
        // grep.
        _write_sink(options.stdout_sink, result.stdout_data);
        return {result.returncode, std::nullopt, command_sent};
    }

private:
    // Has to live as long as the box, since each lookup puts this directory into PATH.
    ScratchDir dir_;
};

// The right line comes first and the lookup takes the last match, so a single false match would
// already change the name. The final line, for example, has a 4 where the searched address has a
// dot, and would give wlan1 if dots were wildcards.
TEST(BoxConnection, AdapterLookupMatchesTheWholeAddressOnly) {
    // 10.0.0.2 is a prefix of 10.0.0.20, and its dots would match any character.
    LocalShellBox box(
        "    inet 10.0.0.2/24 brd 10.0.0.255 scope global eth0\n"
        "    inet 10.0.0.20/24 scope global secondary eth1\n"
        "    inet 10.0.0.212/24 scope global wlan0\n"
        "    inet 10.0.042/24 scope global wlan1\n");
    box.set_addresses("10.0.0.2", "10.0.0.1");
    box.on("id -u", {0, "0"});
    box.on("test -d /sys/class/net/eth0", {0});
    box.on("cat /sys/class/net/eth0/speed", {0, "1000"});
    box.obtain_connection_info();
    EXPECT_EQ(box.eth_name, "eth0");
}
#endif

TEST(BoxConnection, ObtainConnectionInfoRootAndMissingSpeed) {
    // The speed file may be unreadable or empty. Either way the speed is left absent and the rest
    // of the lookup still succeeds.
    for (CannedReply speed : {CannedReply{1, "", "cat: speed: Invalid argument"}, CannedReply{0}}) {
        FakeBoxConnection box;
        // User id 0 marks a root login, and the line break after it does not disturb the
        // comparison.
        box.on("id -u", {0, "0\n"});
        box.on("ip a | grep -wF 10.0.0.2", {0, "inet 10.0.0.2/24 scope global eth0"});
        box.on("test -d /sys/class/net/eth0", {0});
        box.on("cat /sys/class/net/eth0/speed", speed);
        box.obtain_connection_info();
        EXPECT_TRUE(box.is_root);
        EXPECT_EQ(box.eth_speed, std::nullopt);
    }
}

// Unlike a missing speed, a missing adapter name or directory ends the lookup with an exception.
TEST(BoxConnection, ObtainConnectionInfoFailures) {
    FakeBoxConnection no_adapter;
    no_adapter.on("id -u", {0, "0"});
    // Both the ip and the ifconfig lookup fail with status 1, so no name can be found. The address
    // in the message is the fake's default, as none was set.
    no_adapter.otherwise({1});
    EXPECT_EQ(
        testkit::thrown<BoxCommandError>([&] { no_adapter.obtain_connection_info(); })->message(),
        "Unable to detect box network adapter which serves ip 10.0.0.2.");

    FakeBoxConnection no_dir;
    no_dir.on("id -u", {0, "0"});
    no_dir.on("ip a | grep -wF 10.0.0.2", {0, "inet 10.0.0.2/24 scope global eth0"});
    // The name is found this time, but the directory test gets status 1 from the catch-all reply.
    no_dir.otherwise({1});
    auto e = testkit::thrown<BoxCommandError>([&] { no_dir.obtain_connection_info(); });
    EXPECT_EQ(e->message(), "Unable to find box network adapter info dir '/sys/class/net/eth0'.");
}

// The adapter name comes from the box's own output and goes into further commands. It is kept as
// it was read in eth_name but quoted when used in a path, so "$(reboot)" is not run.
TEST(BoxConnection, ObtainConnectionInfoQuotesWhatTheBoxSaid) {
    FakeBoxConnection box;
    box.set_addresses("fe80::1%eth0", "fe80::2");
    box.on("id -u", {0, "0"});
    // The address goes in unquoted, since colons and percent signs mean nothing special to the
    // shell here. The canned keys are exact texts, so different quoting would find no reply.
    box.on("ip a | grep -wF fe80::1%eth0", {0, "inet6 fe80::1/64 scope link dev$(reboot)"});
    box.on("test -d '/sys/class/net/dev$(reboot)'", {0});
    box.on("cat '/sys/class/net/dev$(reboot)/speed'", {0, "10"});
    box.obtain_connection_info();
    EXPECT_EQ(box.eth_name, "dev$(reboot)");
    EXPECT_EQ(box.eth_speed, "10");
}

}  // namespace
}  // namespace quarvel
