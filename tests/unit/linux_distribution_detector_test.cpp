/*
 * Checks how a Linux box is identified from three sources: the kernel release, os-release and the
 * link behind /sbin/init. The parsers are first tested alone on text, then detect runs them over
 * canned command replies. A command that ran and failed leads to fallback values, whereas a
 * command that could not be carried out ends the detection with an error.
 */
#include "quarvel/inspection/linux_distribution_detector.h"

#include <gtest/gtest.h>

#include "quarvel/core/errors.h"
#include "support/lib/fake_box_connection.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using testkit::CannedReply;
using testkit::FakeBoxConnection;

TEST(ParseUnameOutput, ReadsTwoOrThreeNumbersAtTheStart) {
    struct Case {
        std::string output;
        std::vector<long long> version;
    };
    // The version must begin at the first character and have at least two numbers; a third is
    // taken if present and a fourth is ignored. Leading zeros do not matter, so 05.04 gives 5 and
    // 4. A number too large to hold makes the whole version unknown instead of raising an error.
    std::vector<Case> cases = {
        {"5.10.104-tegra", {5, 10, 104}},
        {"4.9", {4, 9}},
        {"3.10.0-957.el7.x86_64", {3, 10, 0}},
        {"6.1.0-18-amd64\n", {6, 1, 0}},
        {"4.9.x", {4, 9}},
        {"4.9.", {4, 9}},
        {"05.04", {5, 4}},
        {"2.6.35.14", {2, 6, 35}},
        {"5", {}},
        {"5.", {}},
        {".5.10", {}},
        {" 5.10.1", {}},
        {"Linux 5.10", {}},
        {"", {}},
        {"99999999999999999999999.1", {}},
    };
    for (const auto& [output, version] : cases) {
        EXPECT_EQ(LinuxDistributionDetector::_parse_uname_output(output), version) << output;
    }
}

TEST(LinuxDistribution, MemAvailableFromKernel314AndUnknownKernelsAssumedNew) {
    struct Case {
        std::vector<long long> kernel;
        bool supports;
        std::string shown;
    };
    // Versions compare number by number, not as text or decimals: 3.2 is older than 3.14, and 10.0
    // is newer. An empty version means an undetected kernel and passes the check.
    std::vector<Case> cases = {
        {{3, 13, 9}, false, "3.13.9"}, {{3, 14, 0}, true, "3.14.0"}, {{4, 1}, true, "4.1"},
        {{2, 6, 35}, false, "2.6.35"}, {{3, 2}, false, "3.2"},       {{10, 0}, true, "10.0"},
        {{}, true, "unknown"},
    };
    for (const auto& [kernel, supports, shown] : cases) {
        LinuxDistribution distribution;
        distribution.kernel_version = kernel;
        EXPECT_EQ(distribution.supports_mem_available(), supports) << shown;
        EXPECT_EQ(distribution.get_kernel_version(), shown);
        EXPECT_EQ(distribution.is_kernel_version_detected(), !kernel.empty()) << shown;
    }
}

TEST(ParseOsRelease, KeepsValuesAsWrittenExceptEnclosingDoubleQuotes) {
    // Each line is split at its first equals sign, so the second one in the URL stays in the
    // value. Blanks around key and value are kept, a carriage return before the line end is not,
    // and the later of two equal keys wins. Double quotes go only as a pair: a lone or unclosed
    // one remains.
    auto values = LinuxDistributionDetector::_parse_os_release(
        "# a comment line without the sign\n"
        "ID=\"ubuntu\"\n"
        "ID_LIKE='debian'\n"
        "\n"
        "   \t\n"
        "HOME_URL=https://example.com/?a=1&b=2\n"
        "EMPTY=\n"
        "QUOTE=\"\n"
        "HALF=\"open\n"
        " SPACED = value \n"
        "VERSION_ID=\"1\"\n"
        "VERSION_ID=\"2\"\r\n"
        "NAME=\"\"");
    std::map<std::string, std::string> expected = {
        {"ID", "ubuntu"},
        {"ID_LIKE", "'debian'"},
        {"HOME_URL", "https://example.com/?a=1&b=2"},
        {"EMPTY", ""},
        {"QUOTE", "\""},
        {"HALF", "\"open"},
        {" SPACED ", " value "},
        {"VERSION_ID", "2"},
        {"NAME", ""},
    };
    EXPECT_EQ(values, expected);
}

// The last path component must be exactly "systemd"; the directories before it do not matter, and
// a longer name or an empty last component fails.
TEST(InitLink, OnlyALinkToSystemdCounts) {
    EXPECT_TRUE(LinuxDistributionDetector::_is_systemd_init("/lib/systemd/systemd"));
    EXPECT_TRUE(LinuxDistributionDetector::_is_systemd_init("../lib/systemd/systemd"));
    EXPECT_TRUE(LinuxDistributionDetector::_is_systemd_init("systemd"));
    EXPECT_FALSE(LinuxDistributionDetector::_is_systemd_init("/bin/busybox"));
    EXPECT_FALSE(LinuxDistributionDetector::_is_systemd_init("/lib/systemd/systemd-shim"));
    EXPECT_FALSE(LinuxDistributionDetector::_is_systemd_init("/lib/systemd/"));
}

class DetectTest : public ::testing::Test {
protected:
    // The two timeouts differ so that a test can tell which of them a command was sent with.
    DetectTest()
        : box_(BoxAccessSettings{
              .plink_bin = "", .box_command_timeout_s = 15, .box_get_file_content_timeout_s = 30}) {
    }
    FakeBoxConnection box_;
};

TEST_F(DetectTest, ReadsKernelOsReleaseWithRootRightsAndInit) {
    box_.on("uname -r", {0, "5.10.104-tegra\n"});
    box_.on("sudo -n cat /etc/os-release",
            {0, "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"20.04\"\n"});
    box_.on("readlink /sbin/init", {0, "/lib/systemd/systemd\n"});

    auto distribution = LinuxDistributionDetector::detect(box_);

    EXPECT_EQ(distribution.name, "ubuntu");
    EXPECT_EQ(distribution.family_name, "debian");
    EXPECT_EQ(distribution.version, "20.04");
    EXPECT_EQ(distribution.get_kernel_version(), "5.10.104");
    EXPECT_TRUE(distribution.with_systemd);
    // The order, the number of commands and their timeouts are part of the check: reading the file
    // gets the longer limit of 30 s, and only that command is prefixed with sudo.
    auto sent = box_.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].command, "uname -r");
    EXPECT_EQ(sent[0].timeout_s, 15);
    EXPECT_EQ(sent[1].command, "sudo -n cat /etc/os-release");
    EXPECT_EQ(sent[1].timeout_s, 30);
    EXPECT_EQ(sent[2].command, "readlink /sbin/init");
}

TEST_F(DetectTest, FailingCommandsGiveTheFallbacks) {
    struct Case {
        std::string name;
        CannedReply os_release;
        std::string expected_name, expected_family, expected_version;
    };
    // Two kinds of fallback are kept apart. An unreadable or blank file gives "custom" and "none";
    // a file with some text but without the wanted keys gives "None" for each of them.
    std::vector<Case> cases = {
        {"no file", {1, ""}, "custom", "none", "none"},
        {"empty file", {0, "\n  \n"}, "custom", "none", "none"},
        {"keys missing", {0, "NAME=Buildroot\n"}, "None", "None", "None"},
        {"no key lines", {0, "garbage\n"}, "None", "None", "None"},
    };
    for (const auto& c : cases) {
        // A new box per case keeps replies from carrying over. With is_root set, the file is
        // expected to be read without sudo.
        FakeBoxConnection box;
        box.is_root = true;
        box.on("uname -r", {1, ""});
        box.on("cat /etc/os-release", c.os_release);
        box.on("readlink /sbin/init", {1, ""});
        auto distribution = LinuxDistributionDetector::detect(box);
        EXPECT_EQ(distribution.name, c.expected_name) << c.name;
        EXPECT_EQ(distribution.family_name, c.expected_family) << c.name;
        EXPECT_EQ(distribution.version, c.expected_version) << c.name;
        EXPECT_FALSE(distribution.is_kernel_version_detected()) << c.name;
        EXPECT_FALSE(distribution.with_systemd) << c.name;
    }
}

TEST_F(DetectTest, BusyboxInitIsNoSystemd) {
    box_.on("uname -r", {0, "4.9.253"});
    // Each key falls back by itself: ID is present and used, while the absent VERSION_ID gives
    // "None".
    box_.on("sudo -n cat /etc/os-release", {0, "ID=buildroot\n"});
    box_.on("readlink /sbin/init", {0, "/bin/busybox"});
    auto distribution = LinuxDistributionDetector::detect(box_);
    EXPECT_FALSE(distribution.with_systemd);
    EXPECT_EQ(distribution.name, "buildroot");
    EXPECT_EQ(distribution.version, "None");
}

TEST_F(DetectTest, TransportFailureIsRaised) {
    box_.on("uname -r", {0, "5.4"});
    // No exit code means that the command did not complete on the box. This must not be mistaken
    // for a missing os-release, which would give the "custom" fallback.
    box_.on("sudo -n cat /etc/os-release", {std::nullopt, "", "", "Connection timed out"});
    EXPECT_EQ(testkit::thrown<BoxCommandError>([&] {
                  LinuxDistributionDetector::detect(box_);
              })->message(),
              "Connection timed out");
}

}  // namespace
}  // namespace quarvel
