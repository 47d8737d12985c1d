/*
 * Runs the scan for Server installations against a fake box that answers shell commands with
 * canned text. The scan lists service scripts, derives a customization and an install directory
 * from each name, checks the directory and its conf, then matches running processes to directories
 * and looks up the user and settings directory. The parsers are tested first on plain strings,
 * then the whole scan, then _obtain_running_vms, which prints a report and insists on one running
 * installation. InstallationBox holds the replies of a healthy box; a test registers a command
 * again to replace its reply, and must do so before it scans.
 */
#include "quarvel/server/vms_scanner.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quarvel/core/errors.h"
#include "quarvel/server/running_vms.h"
#include "support/lib/captured_log.h"
#include "support/lib/fake_box_connection.h"
#include "support/lib/scoped_env.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using testkit::CannedReply;
using testkit::FakeBoxConnection;

// The first grep cuts the Uid line after its first number, the real uid, and the second keeps the
// digits. The text has to equal the scanner's command exactly, because the reply is registered
// under it.
const std::string UID_OF_1234 =
    "sudo -n cat /proc/1234/status | grep -o 'Uid:\\s\\+[0-9]\\+' | grep -o '[0-9]\\+'";

TEST(InitScriptListing, CustomizationFromTheScriptName) {
    auto entries = VmsScanner::_parse_init_script_listing(
        "S20x-corvane\n"
        "S2x-corvane\n"
        "S123y-corvane\n"
        "vendor-box-corvane\r\n"
        "my box's-corvane\n"
        "-corvane\n"
        "README\n"
        "Sab-corvane\n");
    // The prefix removed is "S" with exactly two digits: "S20x" gives "x", "S2x" stays whole for
    // want of a second digit, and "S123y" leaves "3y". "-corvane" has an empty name and "README"
    // lacks the suffix, so both are dropped. The carriage return after "vendor-box-corvane" must
    // not end up in the script name.
    std::vector<ServiceScriptEntry> expected = {
        {"S20x-corvane", "x"},
        {"S2x-corvane", "S2x"},
        {"S123y-corvane", "3y"},
        {"vendor-box-corvane", "vendor-box"},
        {"my box's-corvane", "my box's"},
        {"Sab-corvane", "Sab"},
    };
    EXPECT_EQ(entries, expected);
}

TEST(SystemdListing, UnitLinesOnly) {
    auto entries = VmsScanner::_parse_systemd_listing(
        "UNIT FILE                     STATE   VENDOR PRESET\n"
        "x-corvane.service             enabled enabled\n"
        "vendor-y-corvane.service      disabled enabled\n"
        "-corvane.service              enabled enabled\n"
        "\n"
        "2 unit files listed.\n");
    // The heading, the blank line, the closing count and the unit with an empty name are skipped.
    // The state column plays no part: "vendor-y" is disabled and still listed.
    std::vector<ServiceScriptEntry> expected = {
        {"x-corvane.service", "x"},
        {"vendor-y-corvane.service", "vendor-y"},
    };
    EXPECT_EQ(entries, expected);
}

TEST(CorvaneConf, PortOrItsDefault) {
    struct Case {
        std::string conf;
        int port;
    };
    // Comments are cut off, whether they fill the line or follow the value, and a section heading
    // is optional. The default of 7001 applies when there is no port key.
    std::vector<Case> cases = {
        {"[General]\n# port=1\nport=7010\nname=box\n", 7010},
        {"port = 8443 # https\n", 8443},
        {"[General]\nname=box\n", 7001},
        {"\n", 7001},
    };
    for (const auto& [conf, port] : cases) {
        EXPECT_EQ(VmsScanner::_read_port(conf, "/opt/x/corvane/etc/corvane.conf"), port) << conf;
    }
    // A port key that is present but unusable is an error and does not fall back to 7001. The
    // cases cover an empty value, text, a fraction, a negative number, one too large for an int
    // and two numbers in one value.
    for (std::string bad : {"port=\n", "port=abc\n", "port=70.5\n", "port=-1\n",
                            "port=99999999999\n", "port=7001 7002\n"}) {
        SCOPED_TRACE(bad);
        auto error = testkit::thrown<BoxStateError>(
            [&] { VmsScanner::_read_port(bad, "/opt/x/corvane/etc/corvane.conf"); });
        EXPECT_EQ(error->message(),
                  "Unable to get box Server port from '/opt/x/corvane/etc/corvane.conf'.");
    }
    // A line without "=" or a repeated key spoils the whole file, although a usable port=1 stands
    // before it.
    EXPECT_THROW(VmsScanner::_read_port("port=1\nbroken\n", "p"), InvalidConfigFileContent);
    EXPECT_THROW(VmsScanner::_read_port("port=1\nport=2\n", "p"), InvalidConfigFileContent);
}

// An init-script box with the one installation "x", running as user 1000 in process 1234.
struct InstallationBox {
    // These replies are defaults. Registering a command again replaces its reply, so a test states
    // just what differs from the healthy box.
    InstallationBox() {
        box_.on("cd /etc/init.d; ls *-corvane", {0, "S20x-corvane\n"});
        add_install_dir("/opt/x/corvane", "[General]\nport=7010\n");
        // Two processes carry the Server's name. 1200 works in /home/other and belongs to
        // something else; 1234 works in the bin directory of the installation and is the match.
        box_.on("pidof corvane corvane-bin", {0, "1200 1234\n"});
        box_.on("sudo -n readlink -f /proc/1200/cwd", {0, "/home/other\n"});
        box_.on("sudo -n readlink -f /proc/1234/cwd", {0, "/opt/x/corvane/bin\n"});
        // The installation's own bin path is resolved as well, so that both sides of the
        // comparison are free of links.
        box_.on("sudo -n readlink -f /opt/x/corvane/bin", {0, "/opt/x/corvane/bin\n"});
        box_.on(UID_OF_1234, {0, "1000\n"});
        box_.on("sudo -n id -u 1000 -n", {0, "corvane\n"});
        box_.on("sudo -n echo ~corvane", {0, "/home/corvane\n"});
    }

    // Takes the directory as it appears inside a command, quoted if need be, and must not be empty
    // because its last character is examined. With a closing quote the conf path goes inside it:
    // '/opt/a b/corvane' becomes '/opt/a b/corvane/etc/corvane.conf'.
    void add_install_dir(const std::string& quoted_dir, const std::string& conf) {
        box_.on("test -d " + quoted_dir, {0, ""});
        std::string conf_path =
            quoted_dir.back() == '\''
                ? quoted_dir.substr(0, quoted_dir.size() - 1) + "/etc/corvane.conf'"
                : quoted_dir + "/etc/corvane.conf";
        box_.on("cat " + conf_path, {0, conf});
    }

    std::vector<Vms> scan() {
        // The start timeout of 31 is looked for again in the found record, which shows that the
        // settings passed in reach it.
        auto found =
            VmsScanner::scan(box_, distribution_, {.box_service_start_command_timeout_s = 31});
        EXPECT_TRUE(found);
        // A missing list has already failed the expectation above; the empty vector lets the
        // caller's size check end the test without reading an empty optional.
        return found.value_or(std::vector<Vms>{});
    }

    // Folds the outcome into one string so that the error type and the message are compared
    // together. An exception outside the QuarvelError family passes through and fails the test.
    std::string scan_error() {
        try {
            VmsScanner::scan(box_, distribution_);
        } catch (const QuarvelError& error) {
            return std::string(error.type_name()) + ": " + error.message();
        }
        return "no error";
    }

    FakeBoxConnection box_;
    // As constructed it makes the scan list /etc/init.d; with_systemd switches it to unit files.
    LinuxDistribution distribution_;
};

// Gives every test its own healthy box. Tests that loop over cases build a further InstallationBox
// per case, since replies registered for one case would otherwise carry over to the next.
class ScanTest : public ::testing::Test, public InstallationBox {};

TEST_F(ScanTest, FindsTheInstallationWithItsProcessUserAndSettingsDir) {
    testkit::CapturedLog log;
    auto found = scan();
    ASSERT_EQ(found.size(), 1u);
    const Vms& vms = found[0];
    EXPECT_EQ(vms.customization, "x");
    EXPECT_EQ(vms.service_script, "S20x-corvane");
    EXPECT_EQ(vms.dir, "/opt/x/corvane");
    EXPECT_EQ(vms.host, "fake-box");
    EXPECT_EQ(vms.port, 7010);
    EXPECT_EQ(vms.pid, 1234);
    EXPECT_EQ(vms.uid, 1000);
    // The home directory printed by `echo ~corvane`, followed by the fixed part /.config/zv_ini.
    EXPECT_EQ(vms.ini_dir, "/home/corvane/.config/zv_ini");
    EXPECT_EQ(vms.service_settings.box_service_start_command_timeout_s, 31);
    EXPECT_NE(log.text().find("Detected services: [('S20x-corvane', 'x')]"), std::string::npos)
        << log.text();
    // The install dir's own path is looked up once, not once per process.
    auto sent = box_.sent_commands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "sudo -n readlink -f /opt/x/corvane/bin"), 1);
}

TEST_F(ScanTest, RootServerUsesTheSystemSettingsDir) {
    box_.on(UID_OF_1234, {0, "0\n"});
    auto found = scan();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].uid, 0);
    EXPECT_EQ(found[0].ini_dir, "/etc/zv_ini");
    auto sent = box_.sent_commands();
    // Root's settings directory is fixed, so the scan has no need of a user name and must not ask
    // for one.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "sudo -n id -u 0 -n"), 0);
}

TEST_F(ScanTest, ProcessMatching) {
    struct Case {
        std::string name;
        // Laid over the healthy box's replies; an empty list leaves that box unchanged.
        std::vector<std::pair<std::string, CannedReply>> replies;
        std::optional<long long> pid;
    };
    // When both look-ups fail, the process and the install directory have equally empty paths, and
    // that must not count as a match. In the garbled output the words "$(reboot)" and "12x" are
    // not numbers and are skipped, while 1234 after them is still found.
    std::vector<Case> cases = {
        {"second process is ours", {}, 1234},
        {"no server process", {{"pidof corvane corvane-bin", {1, ""}}}, std::nullopt},
        {"pidof prints nothing", {{"pidof corvane corvane-bin", {0, "\n"}}}, std::nullopt},
        {"no process in the dir",
         {{"sudo -n readlink -f /proc/1234/cwd", {0, "/somewhere/else"}}},
         std::nullopt},
        {"both look-ups fail",
         {{"sudo -n readlink -f /proc/1200/cwd", {1, ""}},
          {"sudo -n readlink -f /proc/1234/cwd", {1, ""}},
          {"sudo -n readlink -f /opt/x/corvane/bin", {1, ""}}},
         std::nullopt},
        {"garbled pidof output", {{"pidof corvane corvane-bin", {0, "$(reboot) 12x 1234"}}}, 1234},
    };
    for (const auto& c : cases) {
        InstallationBox fixture_box;
        for (const auto& [command, reply] : c.replies) {
            fixture_box.box_.on(command, reply);
        }
        auto found = fixture_box.scan();
        ASSERT_EQ(found.size(), 1u) << c.name;
        EXPECT_EQ(found[0].pid, c.pid) << c.name;
        // The uid and the settings directory are derived from the process, so without a pid they
        // have to stay unset too.
        if (!c.pid) {
            EXPECT_EQ(found[0].uid, std::nullopt) << c.name;
            EXPECT_EQ(found[0].ini_dir, std::nullopt) << c.name;
        }
        // Words from the pidof output that are not process numbers must not reach a later command
        // line, where the box's shell would interpret them.
        for (const auto& command : fixture_box.box_.sent_commands()) {
            EXPECT_EQ(command.find("reboot"), std::string::npos) << c.name;
            EXPECT_EQ(command.find("12x"), std::string::npos) << c.name;
        }
    }
}

TEST_F(ScanTest, UserLookupsThatFailLeaveTheSettingsDirUnknown) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, CannedReply>> replies;
    };
    // The user name goes unquoted after "~", because quotes would stop the shell from expanding
    // it. Names with a semicolon, a blank or a leading dash are therefore refused. A shell that
    // knows no such user leaves "~corvane" as it is, so that reply counts as no home directory.
    std::vector<Case> cases = {
        {"no user name", {{"sudo -n id -u 1000 -n", {1, ""}}}},
        {"empty user name", {{"sudo -n id -u 1000 -n", {0, ""}}}},
        {"user name the shell would act on", {{"sudo -n id -u 1000 -n", {0, "x;reboot"}}}},
        {"user name with a blank", {{"sudo -n id -u 1000 -n", {0, "a b"}}}},
        {"option-like user name", {{"sudo -n id -u 1000 -n", {0, "-x"}}}},
        {"no home", {{"sudo -n echo ~corvane", {1, ""}}}},
        {"home not expanded", {{"sudo -n echo ~corvane", {0, "~corvane"}}}},
    };
    for (const auto& c : cases) {
        testkit::CapturedLog log;
        InstallationBox fixture_box;
        for (const auto& [command, reply] : c.replies) {
            fixture_box.box_.on(command, reply);
        }
        auto found = fixture_box.scan();
        ASSERT_EQ(found.size(), 1u) << c.name;
        // The uid was read before the name look-up and is kept; the failure costs the settings
        // directory alone and does not end the scan.
        EXPECT_EQ(found[0].uid, 1000) << c.name;
        EXPECT_EQ(found[0].ini_dir, std::nullopt) << c.name;
        for (const auto& command : fixture_box.box_.sent_commands()) {
            EXPECT_EQ(command.find("reboot"), std::string::npos) << c.name;
        }
        EXPECT_NE(log.text().find("Unable to find the"), std::string::npos) << c.name;
    }
}

TEST_F(ScanTest, UidErrors) {
    // An empty reply and a failed command both mean that the uid could not be obtained. Output
    // that is present but is not a single number, such as two lines of 1000, blames the content of
    // the status file instead.
    box_.on(UID_OF_1234, {0, ""});
    EXPECT_EQ(scan_error(), "BoxCommandError: Cannot obtain uid of running Server.");
    box_.on(UID_OF_1234, {1, ""});
    EXPECT_EQ(scan_error(), "BoxCommandError: Cannot obtain uid of running Server.");
    box_.on(UID_OF_1234, {0, "1000\n1000"});
    EXPECT_EQ(scan_error(), "BoxFileContentError: File '/proc/1234/status' has unexpected content");
    box_.on(UID_OF_1234, {0, "x"});
    EXPECT_EQ(scan_error(), "BoxFileContentError: File '/proc/1234/status' has unexpected content");
}

TEST_F(ScanTest, InstallDirErrors) {
    struct Case {
        std::string command;
        CannedReply reply;
        std::string error;
    };
    // A failed `test -d` reads as a missing directory even when the command timed out. For `cat`
    // and `pidof` a reply without an exit code keeps the connection's error, while a plain failure
    // of `cat` is reported like a conf of blanks. "port=" gets past that check and fails in the
    // port parser.
    std::vector<Case> cases = {
        {"test -d /opt/x/corvane",
         {1, ""},
         "BoxStateError: VMS Server dir at the box does not exist: '/opt/x/corvane'."},
        {"test -d /opt/x/corvane",
         {std::nullopt, "", "", "timed out"},
         "BoxStateError: VMS Server dir at the box does not exist: '/opt/x/corvane'."},
        {"cat /opt/x/corvane/etc/corvane.conf",
         {1, ""},
         "BoxStateError: VMS Server at '/opt/x/corvane' has none or empty \"corvane.conf\"."},
        {"cat /opt/x/corvane/etc/corvane.conf",
         {0, "  \n"},
         "BoxStateError: VMS Server at '/opt/x/corvane' has none or empty \"corvane.conf\"."},
        {"cat /opt/x/corvane/etc/corvane.conf",
         {0, "port=\n"},
         "BoxStateError: Unable to get box Server port from '/opt/x/corvane/etc/corvane.conf'."},
        {"cat /opt/x/corvane/etc/corvane.conf",
         {std::nullopt, "", "", "lost"},
         "BoxCommandError: lost"},
        {"pidof corvane corvane-bin", {std::nullopt, "", "", "lost"}, "BoxCommandError: lost"},
    };
    for (const auto& c : cases) {
        InstallationBox fixture_box;
        // Registered after the constructor's replies, so it replaces the healthy one for this
        // command.
        fixture_box.box_.on(c.command, c.reply);
        EXPECT_EQ(fixture_box.scan_error(), c.error) << c.command;
    }
}

// A failed listing or one without output gives no value. A listing with lines of which none names
// a service, such as "README", gives a list with no entries.
TEST_F(ScanTest, NoListingGivesNoValueAndNoMatchingLineAnEmptyList) {
    box_.on("cd /etc/init.d; ls *-corvane", {2, ""});
    EXPECT_FALSE(VmsScanner::scan(box_, distribution_));
    box_.on("cd /etc/init.d; ls *-corvane", {0, ""});
    EXPECT_FALSE(VmsScanner::scan(box_, distribution_));
    box_.on("cd /etc/init.d; ls *-corvane", {0, "README\n"});
    auto found = VmsScanner::scan(box_, distribution_);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
}

TEST_F(ScanTest, CustomizationWithABlankAndAQuoteIsQuotedInEveryCommand) {
    box_.on("cd /etc/init.d; ls *-corvane", {0, "my box's-corvane\n"});
    // A single quote cannot stand inside single quotes, so '\'' closes the quoted part, adds an
    // escaped quote and opens the next part. The replies below hold the bare path, because quoting
    // belongs to the command and not to its output.
    add_install_dir("'/opt/my box'\\''s/corvane'", "port=7011\n");
    box_.on("sudo -n readlink -f /proc/1234/cwd", {0, "/opt/my box's/corvane/bin"});
    box_.on("sudo -n readlink -f '/opt/my box'\\''s/corvane/bin'",
            {0, "/opt/my box's/corvane/bin"});
    auto found = scan();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].customization, "my box's");
    EXPECT_EQ(found[0].dir, "/opt/my box's/corvane");
    EXPECT_EQ(found[0].port, 7011);
    EXPECT_EQ(found[0].pid, 1234);
}

TEST_F(ScanTest, EveryInstallationIsCheckedBeforeAnyProcessIsLookedUp) {
    // The installation "x" is complete and "y" lacks its directory. The scan must fail on "y"
    // before it sends pidof, so one bad installation ends the scan even when another is fine.
    box_.on("cd /etc/init.d; ls *-corvane", {0, "S20x-corvane\ny-corvane\n"});
    box_.on("test -d /opt/y/corvane", {1, ""});
    EXPECT_EQ(scan_error(),
              "BoxStateError: VMS Server dir at the box does not exist: '/opt/y/corvane'.");
    for (const auto& command : box_.sent_commands()) {
        EXPECT_NE(command, "pidof corvane corvane-bin");
    }
}

TEST_F(ScanTest, SystemdBoxListsUnitFiles) {
    distribution_.with_systemd = true;
    // The star is quoted for the box's shell, so systemctl receives the pattern itself and not
    // file names that happen to match it.
    box_.on("systemctl list-unit-files --type=service \"*\"-corvane.service",
            {0,
             "UNIT FILE STATE VENDOR PRESET\nx-corvane.service enabled enabled\n\n1 unit files "
             "listed.\n"});
    auto found = scan();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].service_script, "x-corvane.service");
    EXPECT_EQ(found[0].customization, "x");
    EXPECT_TRUE(found[0].linux_distribution.with_systemd);
}

TEST_F(ScanTest, DebugShowsThePidofOutput) {
    std::string err;
    {
        testkit::ScopedEnv debug{"DEBUG", "1"};
        ::testing::internal::CaptureStderr();
        scan();
        err = ::testing::internal::GetCapturedStderr();
    }
    // The newline at the end of the pidof reply is trimmed before the text is put between the
    // backquotes.
    EXPECT_EQ(err, "`pidof corvane corvane-bin: 1200 1234`\n");
}

class RunningVmsTest : public ScanTest {
protected:
    // Returns what was printed together with the error message, so a test can check that the
    // report came out before the refusal. BoxStateError alone is turned into text; the capture has
    // to end before the next call can start its own.
    std::pair<std::string, std::string> run() {
        std::string error = "no error";
        ::testing::internal::CaptureStdout();
        try {
            _obtain_running_vms(box_, distribution_);
        } catch (const BoxStateError& raised) {
            error = raised.message();
        }
        return {::testing::internal::GetCapturedStdout(), error};
    }
};

TEST_F(RunningVmsTest, OneRunningInstallationIsReturnedAfterTheReport) {
    ::testing::internal::CaptureStdout();
    // Called directly and not through run(), which drops the returned record.
    Vms vms = _obtain_running_vms(box_, distribution_);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\nDetected Server installation(s):\n"
              "    x in /opt/x/corvane (port 7010, pid 1234, uid 1000)\n");
    EXPECT_EQ(vms.pid, 1234);
}

TEST_F(RunningVmsTest, ControlCharactersOfAServiceNameAreShownEscaped) {
    // A terminal that follows these sequences would change its window title at the first and turn
    // the text red at the second. The commands to the box must carry the raw bytes, or they would
    // name another directory.
    const std::string name = "x\x1b]0;owned\x07\x1b[31m";
    const std::string dir = "/opt/" + name + "/corvane";
    box_.on("cd /etc/init.d; ls *-corvane", {0, "S20" + name + "-corvane\n"});
    add_install_dir("'" + dir + "'", "port=7010\n");
    box_.on("sudo -n readlink -f /proc/1234/cwd", {0, dir + "/bin"});
    box_.on("sudo -n readlink -f '" + dir + "/bin'", {0, dir + "/bin"});
    testkit::CapturedLog log;
    // The same name as the report and the log must show it: each control byte becomes a backslash,
    // an x and two hex digits, and the printable rest is unchanged.
    const std::string shown = "x\\x1b]0;owned\\x07\\x1b[31m";
    const std::string line =
        "    " + shown + " in /opt/" + shown + "/corvane (port 7010, pid 1234, uid 1000)";
    EXPECT_EQ(run(), std::make_pair("\nDetected Server installation(s):\n" + line + "\n",
                                    std::string("no error")));
    EXPECT_NE(log.text().find("[report] Detected Server installation(s):\n" + line + "\n"),
              std::string::npos)
        << log.text();
}

TEST_F(RunningVmsTest, NoneTwoOrNotRunning) {
    // No list and an empty list lead to the same message; in the first case the report is not even
    // printed.
    box_.on("cd /etc/init.d; ls *-corvane", {2, ""});
    EXPECT_EQ(run(), std::make_pair(std::string(),
                                    std::string("No Server installations found at the box.")));
    box_.on("cd /etc/init.d; ls *-corvane", {0, "README"});
    EXPECT_EQ(run().second, "No Server installations found at the box.");

    box_.on("cd /etc/init.d; ls *-corvane", {0, "S20x-corvane\ny-corvane"});
    // This conf has no port key, so the report shows 7001. No process works in y's bin directory,
    // hence the N/A for its pid and uid. That "y" is not running does not help: two installations
    // are refused whatever their state.
    add_install_dir("/opt/y/corvane", "[General]\n");
    box_.on("sudo -n readlink -f /opt/y/corvane/bin", {0, "/opt/y/corvane/bin"});
    EXPECT_EQ(run(),
              std::make_pair(std::string("\nDetected Server installation(s):\n"
                                         "    x in /opt/x/corvane (port 7010, pid 1234, uid 1000)\n"
                                         "    y in /opt/y/corvane (port 7001, pid N/A, uid N/A)\n"),
                             std::string("More than one Server installation found at the box.")));

    // Replies stay registered between the calls, so the listing is cut back to "x" before pidof is
    // made to fail.
    box_.on("cd /etc/init.d; ls *-corvane", {0, "S20x-corvane"});
    box_.on("pidof corvane corvane-bin", {1, ""});
    EXPECT_EQ(run(),
              std::make_pair(std::string("\nDetected Server installation(s):\n"
                                         "    x in /opt/x/corvane (port 7010, pid N/A, uid N/A)\n"),
                             std::string("Server is not currently running at the box.")));
}

}  // namespace
}  // namespace quarvel
