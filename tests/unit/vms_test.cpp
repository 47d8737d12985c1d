/*
 * Exercises the record of one Server installation: whether its process is up, how it starts and
 * stops the service, and how it lays temporary settings over the settings directory and takes them
 * away again. The override creates a temporary directory, fills it with ini files and bind-mounts
 * it over the real one; dismounting reads the mount table, unmounts and then deletes what is left.
 * A fake connection records the commands, and since their order matters, whole command lists are
 * compared. The override notes what it made in installed_override, which a later record can take
 * over to undo it.
 */
#include "quarvel/server/vms.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "quarvel/core/errors.h"
#include "quarvel/core/quoted.h"
#include "support/lib/captured_log.h"
#include "support/lib/fake_box_connection.h"

namespace quarvel {
namespace {

using testkit::CannedReply;
using testkit::FakeBoxConnection;

// Two different values, so that a test can tell which of them was handed to the connection.
const ServiceControlSettings TIMEOUTS{.box_service_start_command_timeout_s = 30,
                                      .box_service_stop_command_timeout_s = 135};

// Fixes the pid at 1234 and the port at 7001 and leaves open what the tests vary. The record sends
// its commands through the given box, where the tests read them back, so the box has to outlive
// it.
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
                // An exception_ptr can be examined only by throwing it again. A cause that is not
                // a QuarvelError leaves this function and fails the test.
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
    // Process numbers are compared as numbers: "12345" is not 1234 although it begins with it,
    // "01234" is equal to it, and "x" is skipped. Without a recorded pid the answer is no, even
    // while a Server process runs.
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
    // systemctl takes the verb before the unit, an init script takes it after its path, and the
    // path is quoted as a whole. A verb other than start or stop, here "restart", gets 15 s and
    // neither of the configured timeouts.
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
        // Text on both output streams, to show that a successful command does not pass its
        // standard output on to the console.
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
    // A nonzero exit code is wrapped twice, the inner error naming the code. A reply without an
    // exit code has the connection's error as its cause. Without exc both come back as false.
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
        // The stop command is sent twice per case, first with exc and then without, and the same
        // canned reply serves both calls.
        EXPECT_EQ(error_chain([&] { vms.stop(true); }), c.raised);
        EXPECT_EQ(vms.stop(), c.result);
    }
}

TEST(VmsService, StartTimeoutIsWrapped) {
    FakeBoxConnection box;
    // No exit code stands for a command that did not finish; its text becomes the cause behind the
    // general start error.
    box.on("sudo -n systemctl start x-corvane.service", {std::nullopt, "", "", "timed out"});
    Vms vms = make_vms(box, true, 0, "/etc/zv_ini", "x-corvane.service");
    EXPECT_EQ(error_chain([&] { vms.start(true); }),
              "ServerError: Unable to start Server. <- BoxCommandError: timed out");
    EXPECT_FALSE(vms.start());
}

// Each entry pairs the base name of an ini file with its settings, so this one ends up in
// zv_streaming.ini. The order of the settings is the order of the lines in the file.
const IniFeatures STREAMING = {
    {"zv_streaming", {{"enableTimeCorrection", 0LL}, {"unloopCameraPtsWithModulus", 10033334LL}}}};

TEST(VmsOverride, FileContentOfASection) {
    EXPECT_EQ(_ini_file_content(STREAMING[0].second),
              "enableTimeCorrection=0\nunloopCameraPtsWithModulus=10033334\n");
    // A text value is written as it stands, without quotes around the blank, and a section without
    // settings gives an empty file.
    EXPECT_EQ(_ini_file_content({{"name", std::string("a b")}}), "name=a b\n");
    EXPECT_EQ(_ini_file_content({}), "");
}

class OverrideTest : public ::testing::Test {
protected:
    OverrideTest() {
        // Commands without a reply of their own succeed and print nothing. For `stat` this means
        // that the settings directory is not reported as a link.
        box_.otherwise({0, ""});
        // Whether "sudo -n " is put in front depends on is_root, which a test sets later, so
        // mktemp is answered in both forms.
        for (const char* prefix : {"", "sudo -n "}) {
            box_.on(std::string(prefix) + "mktemp -d --suffix -zv_ini",
                    {0, "/tmp/tmp.AbC123-zv_ini\n"});
        }
    }
    FakeBoxConnection box_;
};

// The file travels inside the command, so Telnet boxes get it too, and `install` writes it
// without following a link planted at its path.
std::string write_streaming_ini(const std::string& uid) {
    // The pipe is wrapped in one `sh -c`, so that a sudo in front covers its last part too.
    // Without the wrapper sudo would apply to printf alone, and install would lack the right to
    // set the owner.
    return "sh -c 'printf %s "
           "ZW5hYmxlVGltZUNvcnJlY3Rpb249MAp1bmxvb3BDYW1lcmFQdHNXaXRoTW9kdWx1cz0xMDAzMzMzNAo= | "
           "base64 -d | install -m 644 -o " +
           uid + " /dev/stdin /tmp/tmp.AbC123-zv_ini/zv_streaming.ini'";
}

TEST_F(OverrideTest, NonRootServerUserOwnsEverythingMadeByRoot) {
    Vms vms = make_vms(box_, false, 1000, "/home/corvane/.config/zv_ini");
    vms.override_ini_config(STREAMING);
    // The link check comes before anything is changed. mktemp makes a directory that its creator
    // alone can enter, here root, so chmod and chown open it to the Server's user. The mount comes
    // last, so the Server sees the new settings directory once it is filled.
    std::vector<std::string> expected = {
        "sudo -n stat -c %F /home/corvane/.config/zv_ini",
        "sudo -n install -m 755 -o 1000 -d /home/corvane/.config/zv_ini",
        "sudo -n mktemp -d --suffix -zv_ini",
        "sudo -n chmod 755 /tmp/tmp.AbC123-zv_ini",
        "sudo -n chown -h 1000 /tmp/tmp.AbC123-zv_ini",
        "sudo -n " + write_streaming_ini("1000"),
        "sudo -n mount -o bind /tmp/tmp.AbC123-zv_ini /home/corvane/.config/zv_ini",
    };
    EXPECT_EQ(box_.sent_commands(), expected);
    for (const auto& sent : box_.sent()) {
        EXPECT_EQ(sent.stdin_text, std::nullopt) << sent.command;
    }
    // Both paths are kept because dismounting needs them: one to unmount, the other to delete.
    ASSERT_TRUE(vms.installed_override.has_value());
    EXPECT_EQ(vms.installed_override->ini_dir, "/home/corvane/.config/zv_ini");
    EXPECT_EQ(vms.installed_override->tmp_dir, "/tmp/tmp.AbC123-zv_ini");
}

TEST_F(OverrideTest, RootServerGetsNoChown) {
    box_.is_root = true;
    make_vms(box_, false, 0, "/etc/zv_ini").override_ini_config(STREAMING);
    // Root sends the commands without sudo, and since it owns what it creates, the chown step
    // drops out, leaving six commands.
    std::vector<std::string> expected = {
        "stat -c %F /etc/zv_ini",     "install -m 755 -o 0 -d /etc/zv_ini",
        "mktemp -d --suffix -zv_ini", "chmod 755 /tmp/tmp.AbC123-zv_ini",
        write_streaming_ini("0"),     "mount -o bind /tmp/tmp.AbC123-zv_ini /etc/zv_ini",
    };
    EXPECT_EQ(box_.sent_commands(), expected);
}

TEST_F(OverrideTest, BoxValuesAreQuoted) {
    box_.is_root = true;
    // The temporary directory's name comes from the box and is handled like any other foreign
    // text: inside single quotes "$(reboot)" stays plain characters.
    box_.on("mktemp -d --suffix -zv_ini", {0, "/tmp/my tmp/$(reboot)-zv_ini"});
    make_vms(box_, false, 0, "/home/it's me/.config/zv_ini").override_ini_config(STREAMING);
    auto sent = box_.sent_commands();
    // In order: stat, install of the settings directory, mktemp, chmod, the file, mount. The
    // indexes below rely on it.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[1], "install -m 755 -o 0 -d '/home/it'\\''s me/.config/zv_ini'");
    EXPECT_EQ(sent[3], "chmod 755 '/tmp/my tmp/$(reboot)-zv_ini'");
    // This path is quoted twice, once for the inner shell and once as part of the `sh -c`
    // argument. Each inner quote therefore becomes '\'', and the last quote closes the argument
    // itself.
    EXPECT_TRUE(
        sent[4].ends_with(" | base64 -d | install -m 644 -o 0 /dev/stdin "
                          "'\\''/tmp/my tmp/$(reboot)-zv_ini/zv_streaming.ini'\\'''"))
        << sent[4];
    EXPECT_EQ(sent[5],
              "mount -o bind '/tmp/my tmp/$(reboot)-zv_ini' '/home/it'\\''s me/.config/zv_ini'");
}

TEST_F(OverrideTest, ASettingsDirThatIsALinkIsRefused) {
    // stat without -L describes the link and not its target. Mounting over the path would affect
    // the directory behind the link, so the override stops after this one command and records
    // nothing.
    box_.on("sudo -n stat -c %F /home/c/zv_ini", {0, "symbolic link\n"});
    Vms vms = make_vms(box_, false, 1000, "/home/c/zv_ini");
    EXPECT_EQ(error_chain([&] { vms.override_ini_config(STREAMING); }),
              "BoxStateError: Refusing to override Server settings: the settings dir "
              "'/home/c/zv_ini' at the box is a symbolic link.");
    EXPECT_EQ(box_.sent_commands(), std::vector<std::string>{"sudo -n stat -c %F /home/c/zv_ini"});
    EXPECT_FALSE(vms.installed_override.has_value());
}

TEST_F(OverrideTest, Failures) {
    struct Case {
        std::string command;
        CannedReply reply;
        std::string error;
    };
    // mktemp can exit with 0 and print just a newline; without a name there is nothing to mount,
    // so this counts as a failure too. The messages quote the failed command without "sudo -n",
    // although it was sent with it.
    std::vector<Case> cases = {
        {"sudo -n mktemp -d --suffix -zv_ini",
         {1, ""},
         "BoxCommandError: Unable to create temp dir at the box via \"mktemp\"."},
        {"sudo -n mktemp -d --suffix -zv_ini",
         {0, "\n"},
         "BoxCommandError: Unable to create temp dir at the box via \"mktemp\"."},
        {"sudo -n install -m 755 -o 1000 -d /home/c/zv_ini",
         {std::nullopt, "", "", "lost"},
         "BoxCommandError: lost"},
        {"sudo -n mount -o bind /tmp/tmp.AbC123-zv_ini /home/c/zv_ini",
         {32, ""},
         "BoxCommandError: Unable to override Server settings at the box: command 'mount -o bind "
         "/tmp/tmp.AbC123-zv_ini /home/c/zv_ini' failed, return code: 32."},
        {"sudo -n chmod 755 /tmp/tmp.AbC123-zv_ini",
         {1, ""},
         "BoxCommandError: Unable to override Server settings at the box: command 'chmod 755 "
         "/tmp/tmp.AbC123-zv_ini' failed, return code: 1."},
        {"sudo -n " + write_streaming_ini("1000"),
         {1, ""},
         "BoxCommandError: Unable to override Server settings at the box: command " +
             quoted(write_streaming_ini("1000")) + " failed, return code: 1."},
    };
    for (const auto& c : cases) {
        FakeBoxConnection box;
        box.otherwise({0, ""});
        box.on("sudo -n mktemp -d --suffix -zv_ini", {0, "/tmp/tmp.AbC123-zv_ini\n"});
        // Has to come after the general mktemp reply, because two of the cases replace that one.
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

// `mktemp --dry-run` prints a name without creating anything, and dirname takes the temporary
// directory from it. The star stands outside the quotes, so the shell expands it and the
// directories of earlier runs are removed as well.
const std::string REMOVE_TMP_DIRS =
    "sudo -n rm -rf \"$(dirname \"$(mktemp --dry-run)\")\"/tmp.*\"-zv_ini\"";
const std::string READ_MOUNTS = "cat /proc/mounts";

TEST(VmsDismount, UnmountsTheSettingsDirUntilTheMountTableNoLongerShowsIt) {
    struct Case {
        std::string name;
        std::optional<std::string> ini_dir;
        std::vector<std::string> mount_tables;  // one per reading, the last repeating
        // The complete command list, in order. The mount table is read again after an umount,
        // since a directory can be mounted over more than once.
        std::vector<std::string> sent;
    };
    const std::string base = "/dev/root / ext4 rw 0 0\n";
    const std::string over_c = base + "/dev/root /home/c/.config/zv_ini ext4 rw 0 0\n";
    // In the stacked case two readings still show the mount, so two umounts are sent before the
    // third reading ends the loop. A mount on /home/c/.config is a different directory and must
    // not match. The mount table writes a blank as \040, which has to be turned back before the
    // paths are compared. rmdir takes an empty directory only, so one that holds the user's own
    // files stays.
    std::vector<Case> cases = {
        {"mounted",
         "/home/c/.config/zv_ini",
         {over_c, base},
         {READ_MOUNTS, "sudo -n umount /home/c/.config/zv_ini", READ_MOUNTS, REMOVE_TMP_DIRS,
          "sudo -n rmdir /home/c/.config/zv_ini"}},
        {"stacked by crashed runs",
         "/home/c/.config/zv_ini",
         {over_c, over_c, base},
         {READ_MOUNTS, "sudo -n umount /home/c/.config/zv_ini", READ_MOUNTS,
          "sudo -n umount /home/c/.config/zv_ini", READ_MOUNTS, REMOVE_TMP_DIRS,
          "sudo -n rmdir /home/c/.config/zv_ini"}},
        {"not mounted",
         "/home/c/.config/zv_ini",
         {base + "/dev/root /home/c/.config ext4 rw 0 0\n"},
         {READ_MOUNTS, REMOVE_TMP_DIRS, "sudo -n rmdir /home/c/.config/zv_ini"}},
        {"mounted, with a blank",
         "/home/a b/.config/zv_ini",
         {base + "/dev/root /home/a\\040b/.config/zv_ini ext4 rw 0 0\n", base},
         {READ_MOUNTS, "sudo -n umount '/home/a b/.config/zv_ini'", READ_MOUNTS, REMOVE_TMP_DIRS,
          "sudo -n rmdir '/home/a b/.config/zv_ini'"}},
        {"no settings dir known", std::nullopt, {base}, {READ_MOUNTS, REMOVE_TMP_DIRS}},
    };
    for (const auto& c : cases) {
        testkit::CapturedLog log;
        FakeBoxConnection box;
        box.otherwise({0, ""});
        std::vector<CannedReply> tables;
        for (const auto& table : c.mount_tables) {
            tables.push_back({0, table});
        }
        box.on_each(READ_MOUNTS, tables);
        ::testing::internal::CaptureStdout();
        make_vms(box, false, 1000, c.ini_dir).dismount_ini_dirs();
        // The console stays quiet when the override is gone; the progress is found in the log.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
        EXPECT_EQ(box.sent_commands(), c.sent) << c.name;
        EXPECT_NE(log.text().find("Dismounting ini dirs..."), std::string::npos);
        EXPECT_EQ(log.text().find("Exception"), std::string::npos) << c.name;
    }
}

TEST(VmsDismount, RemovesExactlyWhatItsOverrideMadeAlsoAfterARestart) {
    FakeBoxConnection box;
    box.is_root = true;
    box.otherwise({0, ""});
    // A temporary directory outside the one that `mktemp --dry-run` may name later, so the pattern
    // alone could miss it.
    box.on("mktemp -d --suffix -zv_ini", {0, "/var/tmp/tmp.Q1-zv_ini\n"});
    Vms installed = make_vms(box, false, 0, "/etc/zv_ini");
    installed.override_ini_config(STREAMING);
    // The record found after the restart knows another settings dir; the override stays known.
    Vms restarted = make_vms(box, false, 0, "/etc/other_ini");
    // Stands for a restart: the new record did not make the override and knows of it through this
    // copy alone.
    restarted.installed_override = installed.installed_override;

    box.on_each(READ_MOUNTS,
                {{0, "/dev/root /etc/zv_ini ext4 rw 0 0\n"}, {0, "/dev/root / ext4 rw 0 0\n"}});
    // Counts the commands of the override, so that the ones sent by dismounting can be cut out of
    // the common list.
    size_t before = box.sent_commands().size();
    restarted.dismount_ini_dirs();
    auto sent = box.sent_commands();
    std::vector<std::string> removal(sent.begin() + static_cast<long>(before), sent.end());
    // The first two readings enclose the umount of /etc/zv_ini. The third is for /etc/other_ini,
    // which is not mounted. The recorded temporary directory is added to the rm by name, and both
    // settings directories are tried with rmdir.
    std::vector<std::string> expected = {
        READ_MOUNTS,
        "umount /etc/zv_ini",
        READ_MOUNTS,
        READ_MOUNTS,
        "rm -rf \"$(dirname \"$(mktemp --dry-run)\")\"/tmp.*\"-zv_ini\" /var/tmp/tmp.Q1-zv_ini",
        "rmdir /etc/zv_ini",
        "rmdir /etc/other_ini",
    };
    EXPECT_EQ(removal, expected);
}

TEST(VmsDismount, FailuresAreLoggedNotRaised) {
    struct Case {
        std::string name;
        std::string command;
        CannedReply reply;
        std::vector<std::string> sent;
        std::string logged;
    };
    // An empty table counts as unreadable, since a running Linux has at least its root mounted. In
    // all three cases the work stops at the failed command: neither the rm nor the rmdir is sent.
    std::vector<Case> cases = {
        {"no mount table", READ_MOUNTS, {1, ""}, {READ_MOUNTS}, "Unable to get box Storages."},
        {"empty mount table", READ_MOUNTS, {0, ""}, {READ_MOUNTS}, "Unable to get box Storages."},
        {"umount times out",
         "sudo -n umount /etc/zv_ini",
         {std::nullopt, "", "", "umount timed out"},
         {READ_MOUNTS, "sudo -n umount /etc/zv_ini"},
         "umount timed out"},
    };
    for (const auto& c : cases) {
        testkit::CapturedLog log;
        FakeBoxConnection box;
        box.otherwise({0, ""});
        box.on(READ_MOUNTS, {0, "/dev/root /etc/zv_ini ext4 rw 0 0\n"});
        // Comes second so that it can replace the mount table registered above, as the first two
        // cases do.
        box.on(c.command, c.reply);
        EXPECT_NO_THROW(make_vms(box, false, 0, "/etc/zv_ini").dismount_ini_dirs()) << c.name;
        EXPECT_EQ(box.sent_commands(), c.sent) << c.name;
        std::string text = log.text();
        EXPECT_NE(text.find("Exception while dismounting ini dirs:"), std::string::npos) << c.name;
        EXPECT_NE(text.find(c.logged), std::string::npos) << c.name << "\n" << text;
    }
}

TEST(VmsDismount, AnOverrideThatStaysIsToldOnTheConsole) {
    struct Case {
        std::string name;
        CannedReply umount;
        // A umount that reports failure is not repeated. One that reports success while the table
        // still shows the mount is tried eight times and then given up, which keeps the loop from
        // running forever.
        size_t umounts;
    };
    const Case cases[] = {
        {"umount fails", {32, "", "umount: /etc/zv_ini: target is busy"}, 1},
        // Over Telnet every command "succeeds": the mount table alone tells, a bounded number
        // of times.
        {"umount changes nothing", {0, ""}, 8},
    };
    for (const auto& c : cases) {
        testkit::CapturedLog log;
        FakeBoxConnection box;
        box.otherwise({0, ""});
        // The same table is returned at every reading, so the directory appears mounted to the
        // end.
        box.on(READ_MOUNTS, {0, "/dev/root /etc/zv_ini ext4 rw 0 0\n"});
        box.on("sudo -n umount /etc/zv_ini", c.umount);
        ::testing::internal::CaptureStdout();
        make_vms(box, false, 0, "/etc/zv_ini").dismount_ini_dirs();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "Unable to remove the Server settings override: '/etc/zv_ini' at the box is "
                  "still mounted over; the Server keeps the benchmark's settings until it is "
                  "unmounted.\n")
            << c.name;
        auto sent = box.sent_commands();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "sudo -n umount /etc/zv_ini"),
                  static_cast<long>(c.umounts))
            << c.name;
        // The removal steps still follow after the umount was given up, with rmdir of the settings
        // directory as the last command.
        EXPECT_EQ(sent.back(), "sudo -n rmdir /etc/zv_ini") << c.name;
    }
}

}  // namespace
}  // namespace quarvel
