#include "quarvel/server/vms.h"

#include <gtest/gtest.h>

#include "quarvel/core/errors.h"
#include "support/lib/captured_log.h"
#include "support/lib/fake_box_connection.h"

namespace quarvel {
namespace {

using testing::CannedReply;
using testing::FakeBoxConnection;

const ServiceControlSettings TIMEOUTS{.box_service_start_command_timeout_s = 30,
                                      .box_service_stop_command_timeout_s = 135};

Vms make_vms(const BoxConnection& box, bool with_systemd, std::optional<long long> uid,
             std::optional<std::string> ini_dir, std::string service_script = "S20x-corvane") {
    LinuxDistribution distribution;
    distribution.with_systemd = with_systemd;
    return Vms(box, distribution, 1234, "x", std::move(service_script), "/opt/x/corvane",
               "fake-box", 7001, uid, std::move(ini_dir), TIMEOUTS);
}

// The error with its cause, as the user would read them.
std::string error_chain(const std::function<void()>& action) {
    try {
        action();
    } catch (const QuarvelError& error) {
        std::string text = std::string(error.type_name()) + ": " + error.message();
        for (const auto& cause : error.original_exception()) {
            try {
                std::rethrow_exception(cause);
            } catch (const QuarvelError& inner) {
                text += " <- " + std::string(inner.type_name()) + ": " + inner.message();
            }
        }
        return text;
    }
    return "no error";
}

TEST(VmsIsUp, RecordedProcessAmongTheServerProcesses) {
    struct Case {
        CannedReply pidof;
        std::optional<long long> pid;
        bool up;
    };
    std::vector<Case> cases = {
        {{0, "1200 1234\n"}, 1234, true},   {{0, "12345"}, 1234, false}, {{1, ""}, 1234, false},
        {{0, "1234"}, std::nullopt, false}, {{0, "x 1234"}, 1234, true}, {{0, "01234"}, 1234, true},
    };
    for (const auto& c : cases) {
        FakeBoxConnection box;
        box.on("pidof corvane corvane-bin", c.pidof);
        Vms vms = make_vms(box, false, 1000, "/home/c/.config/zv_ini");
        vms.pid = c.pid;
        EXPECT_EQ(vms.is_up(), c.up) << c.pidof.stdout_text;
    }
}

TEST(VmsService, CommandLinesAndTimeouts) {
    struct Case {
        bool with_systemd;
        std::string script;
        std::string command;
        std::string sent;
        int timeout_s;
    };
    std::vector<Case> cases = {
        {false, "S20x-corvane", "stop", "sudo -n /etc/init.d/S20x-corvane stop", 135},
        {false, "S20x-corvane", "start", "sudo -n /etc/init.d/S20x-corvane start", 30},
        {true, "x-corvane.service", "stop", "sudo -n systemctl stop x-corvane.service", 135},
        {true, "x-corvane.service", "start", "sudo -n systemctl start x-corvane.service", 30},
        {false, "my box's-corvane", "start", "sudo -n '/etc/init.d/my box'\\''s-corvane' start",
         30},
        {true, "it's-corvane.service", "stop", "sudo -n systemctl stop 'it'\\''s-corvane.service'",
         135},
        {false, "S20x-corvane", "restart", "sudo -n /etc/init.d/S20x-corvane restart", 15},
    };
    for (const auto& c : cases) {
        FakeBoxConnection box;
        box.on(c.sent, {0, "printed output", "printed error"});
        Vms vms = make_vms(box, c.with_systemd, 1000, std::nullopt, c.script);
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(vms.execute_service_command(c.command, true)) << c.sent;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "output is discarded";
        auto sent = box.sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].command, c.sent);
        EXPECT_EQ(sent[0].timeout_s, c.timeout_s) << c.sent;
    }
}

TEST(VmsService, FailuresWithAndWithoutExc) {
    struct Case {
        CannedReply reply;
        std::string raised;  // with exc
        bool result;         // without exc
    };
    std::vector<Case> cases = {
        {{1, ""},
         "ServerError: Unable to stop Server. <- ServerError: Unable to stop Server. Command "
         "failed, return code: 1",
         false},
        {{std::nullopt, "", "", "Connection timed out"},
         "ServerError: Unable to stop Server. <- BoxCommandError: Connection timed out",
         false},
        {{0, ""}, "no error", true},
    };
    for (const auto& c : cases) {
        FakeBoxConnection box;
        box.on("sudo -n /etc/init.d/S20x-corvane stop", c.reply);
        Vms vms = make_vms(box, false, 1000, std::nullopt);
        EXPECT_EQ(error_chain([&] { vms.stop(true); }), c.raised);
        EXPECT_EQ(vms.stop(), c.result);
    }
}

TEST(VmsService, StartTimeoutIsWrapped) {
    FakeBoxConnection box;
    box.on("sudo -n systemctl start x-corvane.service", {std::nullopt, "", "", "timed out"});
    Vms vms = make_vms(box, true, 0, "/etc/zv_ini", "x-corvane.service");
    EXPECT_EQ(error_chain([&] { vms.start(true); }),
              "ServerError: Unable to start Server. <- BoxCommandError: timed out");
    EXPECT_FALSE(vms.start());
}

const IniFeatures STREAMING = {
    {"zv_streaming", {{"enableTimeCorrection", 0LL}, {"unloopCameraPtsWithModulus", 10033334LL}}}};

TEST(VmsOverride, FileContentOfASection) {
    EXPECT_EQ(_ini_file_content(STREAMING[0].second),
              "enableTimeCorrection=0\nunloopCameraPtsWithModulus=10033334\n");
    EXPECT_EQ(_ini_file_content({{"name", std::string("a b")}}), "name=a b\n");
    EXPECT_EQ(_ini_file_content({}), "");
}

class OverrideTest : public ::testing::Test {
protected:
    OverrideTest() {
        box_.otherwise({0, ""});
        box_.on("mktemp -d --suffix -zv_ini", {0, "/tmp/tmp.AbC123-zv_ini\n"});
    }
    FakeBoxConnection box_;
};

TEST_F(OverrideTest, NonRootServerUserOwnsEverything) {
    make_vms(box_, false, 1000, "/home/corvane/.config/zv_ini").override_ini_config(STREAMING);
    std::vector<std::string> expected = {
        "sudo -n install -m 755 -o 1000 -d /home/corvane/.config/zv_ini",
        "mktemp -d --suffix -zv_ini",
        "sudo -n chmod 777 /tmp/tmp.AbC123-zv_ini",
        "sudo -n chown 1000 /tmp/tmp.AbC123-zv_ini",
        "sudo -n cat > /tmp/tmp.AbC123-zv_ini/zv_streaming.ini",
        "sudo -n chown 1000 /tmp/tmp.AbC123-zv_ini/zv_streaming.ini",
        "sudo -n mount -o bind /tmp/tmp.AbC123-zv_ini /home/corvane/.config/zv_ini",
    };
    EXPECT_EQ(box_.sent_commands(), expected);
    EXPECT_EQ(box_.sent()[4].stdin_text,
              "enableTimeCorrection=0\nunloopCameraPtsWithModulus=10033334\n");
}

TEST_F(OverrideTest, RootServerGetsNoChown) {
    box_.is_root = true;
    make_vms(box_, false, 0, "/etc/zv_ini").override_ini_config(STREAMING);
    std::vector<std::string> expected = {
        "install -m 755 -o 0 -d /etc/zv_ini",
        "mktemp -d --suffix -zv_ini",
        "chmod 777 /tmp/tmp.AbC123-zv_ini",
        "cat > /tmp/tmp.AbC123-zv_ini/zv_streaming.ini",
        "mount -o bind /tmp/tmp.AbC123-zv_ini /etc/zv_ini",
    };
    EXPECT_EQ(box_.sent_commands(), expected);
}

TEST_F(OverrideTest, BoxValuesAreQuoted) {
    box_.is_root = true;
    box_.on("mktemp -d --suffix -zv_ini", {0, "/tmp/my tmp/$(reboot)-zv_ini"});
    make_vms(box_, false, 0, "/home/it's me/.config/zv_ini").override_ini_config(STREAMING);
    auto sent = box_.sent_commands();
    EXPECT_EQ(sent[0], "install -m 755 -o 0 -d '/home/it'\\''s me/.config/zv_ini'");
    EXPECT_EQ(sent[2], "chmod 777 '/tmp/my tmp/$(reboot)-zv_ini'");
    EXPECT_EQ(sent[3], "cat > '/tmp/my tmp/$(reboot)-zv_ini/zv_streaming.ini'");
    EXPECT_EQ(sent[4],
              "mount -o bind '/tmp/my tmp/$(reboot)-zv_ini' '/home/it'\\''s me/.config/zv_ini'");
}

TEST_F(OverrideTest, Failures) {
    struct Case {
        std::string command;
        CannedReply reply;
        std::string error;
    };
    std::vector<Case> cases = {
        {"mktemp -d --suffix -zv_ini",
         {1, ""},
         "BoxCommandError: Unable to create temp dir at the box via \"mktemp\"."},
        {"mktemp -d --suffix -zv_ini",
         {0, "\n"},
         "BoxCommandError: Unable to create temp dir at the box via \"mktemp\"."},
        {"sudo -n install -m 755 -o 1000 -d /home/c/zv_ini",
         {std::nullopt, "", "", "lost"},
         "BoxCommandError: lost"},
        {"sudo -n mount -o bind /tmp/tmp.AbC123-zv_ini /home/c/zv_ini",
         {32, ""},
         "BoxCommandError: Unable to override Server settings at the box: command 'mount -o bind "
         "/tmp/tmp.AbC123-zv_ini /home/c/zv_ini' failed, return code: 32."},
        {"sudo -n cat > /tmp/tmp.AbC123-zv_ini/zv_streaming.ini",
         {1, ""},
         "BoxCommandError: Unable to override Server settings at the box: command 'cat > "
         "/tmp/tmp.AbC123-zv_ini/zv_streaming.ini' failed, return code: 1."},
    };
    for (const auto& c : cases) {
        FakeBoxConnection box;
        box.otherwise({0, ""});
        box.on("mktemp -d --suffix -zv_ini", {0, "/tmp/tmp.AbC123-zv_ini\n"});
        box.on(c.command, c.reply);
        Vms vms = make_vms(box, false, 1000, "/home/c/zv_ini");
        EXPECT_EQ(error_chain([&] { vms.override_ini_config(STREAMING); }), c.error) << c.command;
    }
    // Without a known settings dir nothing is touched.
    FakeBoxConnection box;
    EXPECT_EQ(error_chain(
                  [&] { make_vms(box, false, 1000, std::nullopt).override_ini_config(STREAMING); }),
              "BoxStateError: Unable to find the settings dir of the Server user at the box.");
    EXPECT_TRUE(box.sent_commands().empty());
}

const std::string REMOVE_TMP_DIRS =
    "sudo -n rm -rf \"$(dirname \"$(mktemp --dry-run)\")\"/tmp.*\"-zv_ini\"";

TEST(VmsDismount, UnmountsOnlyAMountedSettingsDir) {
    struct Case {
        std::string name;
        std::optional<std::string> ini_dir;
        std::string mounts;
        std::vector<std::string> sent;
    };
    const std::string base = "/dev/root / ext4 rw 0 0\n";
    std::vector<Case> cases = {
        {"mounted",
         "/home/c/.config/zv_ini",
         base + "/dev/root /home/c/.config/zv_ini ext4 rw 0 0\n",
         {"cat \"/proc/mounts\"", "sudo -n umount /home/c/.config/zv_ini", REMOVE_TMP_DIRS,
          "sudo -n rmdir /home/c/.config/zv_ini"}},
        {"not mounted",
         "/home/c/.config/zv_ini",
         base + "/dev/root /home/c/.config ext4 rw 0 0\n",
         {"cat \"/proc/mounts\"", REMOVE_TMP_DIRS, "sudo -n rmdir /home/c/.config/zv_ini"}},
        {"mounted, with a blank",
         "/home/a b/.config/zv_ini",
         base + "/dev/root /home/a\\040b/.config/zv_ini ext4 rw 0 0\n",
         {"cat \"/proc/mounts\"", "sudo -n umount '/home/a b/.config/zv_ini'", REMOVE_TMP_DIRS,
          "sudo -n rmdir '/home/a b/.config/zv_ini'"}},
        {"no settings dir known", std::nullopt, base, {"cat \"/proc/mounts\"", REMOVE_TMP_DIRS}},
    };
    for (const auto& c : cases) {
        testing::CapturedLog log;
        FakeBoxConnection box;
        box.otherwise({0, ""});
        box.on("cat \"/proc/mounts\"", {0, c.mounts});
        make_vms(box, false, 1000, c.ini_dir).dismount_ini_dirs();
        EXPECT_EQ(box.sent_commands(), c.sent) << c.name;
        EXPECT_NE(log.text().find("Dismounting ini dirs..."), std::string::npos);
        EXPECT_EQ(log.text().find("Exception"), std::string::npos) << c.name;
    }
}

TEST(VmsDismount, FailuresAreLoggedNotRaised) {
    struct Case {
        std::string name;
        std::string command;
        CannedReply reply;
        std::vector<std::string> sent;
        std::string logged;
    };
    std::vector<Case> cases = {
        {"no mount table",
         "cat \"/proc/mounts\"",
         {1, ""},
         {"cat \"/proc/mounts\""},
         "Unable to get box Storages."},
        {"empty mount table",
         "cat \"/proc/mounts\"",
         {0, ""},
         {"cat \"/proc/mounts\""},
         "Unable to get box Storages."},
        {"umount times out",
         "sudo -n umount /etc/zv_ini",
         {std::nullopt, "", "", "umount timed out"},
         {"cat \"/proc/mounts\"", "sudo -n umount /etc/zv_ini"},
         "umount timed out"},
    };
    for (const auto& c : cases) {
        testing::CapturedLog log;
        FakeBoxConnection box;
        box.otherwise({0, ""});
        box.on("cat \"/proc/mounts\"", {0, "/dev/root /etc/zv_ini ext4 rw 0 0\n"});
        box.on(c.command, c.reply);
        EXPECT_NO_THROW(make_vms(box, false, 0, "/etc/zv_ini").dismount_ini_dirs()) << c.name;
        EXPECT_EQ(box.sent_commands(), c.sent) << c.name;
        std::string text = log.text();
        EXPECT_NE(text.find("Exception while dismounting ini dirs:"), std::string::npos) << c.name;
        EXPECT_NE(text.find(c.logged), std::string::npos) << c.name << "\n" << text;
    }
}

}  // namespace
}  // namespace quarvel
