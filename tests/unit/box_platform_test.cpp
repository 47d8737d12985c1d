/*
 * Checks how the facts about a box are gathered and reported, with canned command output in place
 * of a real one. BoxPlatform::create reads memory, architecture, processors, mounts and disk
 * space, and obtain_ram_free_bytes asks for the memory again later. Facts the box can't do without
 * raise an error when missing, while an unknown architecture or an unreadable df line merely
 * leaves a gap. _obtain_box_platform prints the result as a report, with warnings for such gaps.
 * The connection facts have to be set up first, which prepare_box does for most tests.
 */
#include "quarvel/inspection/box_platform.h"

#include <gtest/gtest.h>

#include "quarvel/core/errors.h"
#include "quarvel/core/log_file_ref.h"
#include "quarvel/inspection/box_properties_report.h"
#include "support/lib/captured_log.h"
#include "support/lib/fake_box_connection.h"

namespace quarvel {
namespace {

using testkit::CannedReply;
using testkit::FakeBoxConnection;

// MemAvailable differs from MemFree, so that a test can tell which one was used: 512000 kB are the
// 500 MB free in the reports below.
const std::string MEMINFO =
    "MemTotal:        1016232 kB\n"
    "MemFree:          204800 kB\n"
    "MemAvailable:     512000 kB\n"
    "Buffers:           10240 kB\n";

// Only the second processor lists neon, so reading just the first Features line would miss it. Two
// lines count as processors; the capitalised and the indented one are there to be passed over.
const std::string ARMV7_CPUINFO =
    "processor\t: 0\n"
    "model name\t: ARMv7 Processor rev 3 (v7l)\n"
    "Features\t: half thumb fastmult vfp edsp thumbee vfpv3 tls idiva idivt\n"
    "\n"
    "processor\t: 1\n"
    "model name\t: ARMv7 Processor rev 3 (v7l)\n"
    "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls idiva idivt\n"
    "\n"
    "Processor\t: not counted, capital P\n"
    " processor\t: not counted, indented\n"
    "Hardware\t: Some board\n";

// Mixes storages that should be listed with ones that should not: a read-only root, memory file
// systems, and an option "rw=yes" that is not the plain rw flag.
const std::string MOUNTS =
    "/dev/root / ext4 ro,relatime 0 0\n"
    "devtmpfs /dev devtmpfs rw,relatime,size=508116k 0 0\n"
    "tmpfs /run tmpfs rw,nosuid,nodev 0 0\n"
    "/dev/mmcblk0p1 /boot vfat rw,relatime,fmask=0022 0 2\n"
    "/dev/sda1 /media/data ext4 rw,relatime 0 2\n"
    "/dev/sda1 /srv/again ext4 rw,relatime 0 2\n"
    "/dev/sdb1 /media/usb ntfs rw 0 0\n"
    "/dev/sdc1 /media/old ext3 rw=yes 0 0\n";

// /dev/sdb1 is mounted but has no line here, which leaves its sizes unknown. /dev/root has one,
// but its read-only mount keeps it out of the list.
const std::string DF =
    "Filesystem     1-byte-blocks       Used   Available Capacity Mounted on\n"
    "/dev/root        7516192768 3758096384  3758096384      50% /\n"
    "/dev/mmcblk0p1     66059264   23068672    42990592      35% /boot\n"
    "/dev/sda1       64424509440 1073741824 62725623808       2% /media/data\n"
    "/dev/sda1       64424509440 1073741824 62725623808       2% /srv/again\n";

// An SSH box of a non-root login on eth0 at 1000 Mbit/s, with the canned facts above.
void prepare_box(FakeBoxConnection& box) {
    // The same box address appears in the grep command and the ip output below; all three have to
    // be changed together.
    box.set_addresses("192.168.1.20", "192.168.1.10");
    box.on("id -u", {0, "1000\n"});
    box.on("ip a | grep -wF 192.168.1.20",
           {0, "    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\n"});
    box.on("test -d /sys/class/net/eth0", {0, ""});
    box.on("cat /sys/class/net/eth0/speed", {0, "1000\n"});
    // Sends the commands registered above, so it has to come after them. The replies that follow
    // are for BoxPlatform::create.
    box.obtain_connection_info();
    box.on("cat /proc/meminfo", {0, MEMINFO});
    box.on("uname -m", {0, "armv7l\n"});
    box.on("cat /proc/cpuinfo", {0, ARMV7_CPUINFO});
    box.on("cat /proc/mounts", {0, MOUNTS});
    box.on("df -B1 -P", {0, DF});
}

LinuxDistribution debian_on_kernel_4_9() {
    LinuxDistribution distribution;
    distribution.name = "debian";
    distribution.version = "11";
    // New enough for MemAvailable to be used; the table of free memory cases below has an older
    // kernel for comparison.
    distribution.kernel_version = {4, 9, 253};
    return distribution;
}

// An unusual number, so that the recorded timeout can be traced to this setting.
const BoxPlatformSettings SETTINGS{.box_get_proc_meminfo_timeout_s = 7};

// GoogleTest builds a new fixture for each test, so replies that one test replaces do not reach
// the next.
class BoxPlatformTest : public ::testing::Test {
protected:
    BoxPlatformTest() { prepare_box(box_); }

    // Reads the box anew on each call, so a test can change box_ or distribution_ first and then
    // create the platform it needs.
    BoxPlatform create() { return BoxPlatform::create(box_, distribution_, SETTINGS); }

    FakeBoxConnection box_;
    LinuxDistribution distribution_ = debian_on_kernel_4_9();
};

TEST_F(BoxPlatformTest, ReadsTheFactsOfAnArmBox) {
    BoxPlatform platform = create();
    // 1016232 kB times 1024.
    EXPECT_EQ(platform.ram_bytes, 1040621568LL);
    EXPECT_EQ(platform.arch, "armv7l");
    EXPECT_EQ(platform.cpu_count, 2);
    EXPECT_EQ(platform.cpu_features, std::vector<std::string>{"NEON"});
    EXPECT_FALSE(platform.have_storages_list_problems);

    struct Expected {
        std::string point, device, fs;
        long long total, free;
    };
    // Read-only ext4, tmpfs and an ext3 whose rw flag carries a value are left out; a device
    // mounted twice gets its sizes at both points; ntfs that df does not list stays at 0.
    std::vector<Expected> expected = {
        {"/boot", "/dev/mmcblk0p1", "vfat", 66059264, 42990592},
        {"/media/data", "/dev/sda1", "ext4", 64424509440LL, 62725623808LL},
        {"/srv/again", "/dev/sda1", "ext4", 64424509440LL, 62725623808LL},
        {"/media/usb", "/dev/sdb1", "ntfs", 0, 0},
    };
    // Stops the test on a different count, because the loop below indexes the list by the expected
    // size.
    ASSERT_EQ(platform.storages_list.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& storage = platform.storages_list[i];
        EXPECT_EQ(storage.point, expected[i].point);
        EXPECT_EQ(storage.device, expected[i].device);
        EXPECT_EQ(storage.fs, expected[i].fs);
        EXPECT_EQ(storage.space_total, expected[i].total) << storage.point;
        EXPECT_EQ(storage.space_free, expected[i].free) << storage.point;
    }
}

// Picks the memory command out of those recorded; the timeouts of the others are not the subject
// here.
TEST_F(BoxPlatformTest, MeminfoIsReadWithItsOwnTimeout) {
    create();
    for (const auto& sent : box_.sent()) {
        if (sent.command == "cat /proc/meminfo") {
            EXPECT_EQ(sent.timeout_s, 7);
        }
    }
}

TEST_F(BoxPlatformTest, CpuFeaturesByArchitecture) {
    struct Case {
        std::string arch;
        std::string features_line;
        std::vector<std::string> features;
    };
    // The feature has to be a whole word, so neonx does not count, and asimd is not reported as
    // NEON either. For x86_64 the Features line is neither needed nor used, and an empty
    // architecture is treated likewise.
    std::vector<Case> cases = {
        {"armv7l", "Features\t: vfp neon\n", {"NEON"}},
        {"armv7l", "Features\t: vfp neonx\n", {}},
        {"aarch64", "Features\t: fp asimd evtstrm crc32\n", {}},
        {"aarch64", "Features\t: fp neon\n", {"NEON"}},
        {"x86_64", "", {}},
        {"x86_64", "Features\t: neon\n", {}},
        {"", "Features\t: neon\n", {}},
    };
    for (const auto& c : cases) {
        // A later reply for the same command replaces the one from prepare_box.
        box_.on("uname -m", {0, c.arch});
        box_.on("cat /proc/cpuinfo", {0, "processor\t: 0\n" + c.features_line});
        EXPECT_EQ(create().cpu_features, c.features) << c.arch << " " << c.features_line;
    }
}

TEST_F(BoxPlatformTest, FailedUnameLeavesArchAbsent) {
    // A nonzero status is taken as an unknown architecture. A lost connection on the same command
    // raises instead, as the last case of the next test shows.
    box_.on("uname -m", {1, ""});
    EXPECT_EQ(create().arch, std::nullopt);
}

TEST(BoxPlatformErrors, MissingFactsGiveTheirErrors) {
    // One command whose reply is swapped for a bad one, and the error expected as its type name, a
    // colon and its message.
    struct Case {
        std::string command;
        CannedReply reply;
        std::string error;
    };
    // MemTotal needs both a number and a unit, so "1016232" alone is refused. A bad value is
    // quoted in the message, with double quotes if it contains a single one. The missing Features
    // line is an error because the prepared box reports an ARM architecture.
    std::vector<Case> cases = {
        {"cat /proc/meminfo",
         {1, ""},
         "BoxFileContentError: File '/proc/meminfo' has unexpected content"},
        {"cat /proc/meminfo",
         {0, "MemFree: 1 kB\n"},
         "UnableToFetchDataFromBox: Unable to read param 'MemTotal' from /proc/meminfo at the "
         "box."},
        {"cat /proc/meminfo",
         {0, "MemTotal:\nMemFree: 1 kB\n"},
         "UnableToFetchDataFromBox: Empty value of param 'MemTotal' in /proc/meminfo at the box."},
        {"cat /proc/meminfo",
         {0, "MemTotal: 1016232\n"},
         "UnableToFetchDataFromBox: Incorrect value of param 'MemTotal' in /proc/meminfo at the "
         "box: '1016232'."},
        {"cat /proc/meminfo",
         {0, "MemTotal: 'x' kB\n"},
         "UnableToFetchDataFromBox: Incorrect value of param 'MemTotal' in /proc/meminfo at the "
         "box: \"'x' kB\"."},
        {"cat /proc/cpuinfo",
         {1, ""},
         "BoxFileContentError: File '/proc/cpuinfo' has unexpected content"},
        {"cat /proc/cpuinfo",
         {0, "processor : 0\nmodel name : ARMv7\n"},
         "UnableToFetchDataFromBox: Unable to parse 'Features' from /proc/cpuinfo at the box."},
        {"cat /proc/mounts",
         {1, ""},
         "UnableToFetchDataFromBox: Unable to get mounted storages at the box."},
        {"cat /proc/mounts",
         {0, "\n"},
         "UnableToFetchDataFromBox: Unable to get mounted storages at the box."},
        {"cat /proc/mounts",
         {0, "nothing readable here\n"},
         "UnableToFetchDataFromBox: Unable to get mounted storages at the box."},
        {"df -B1 -P",
         {1, ""},
         "UnableToFetchDataFromBox: Unable to get storage free space at the box."},
        {"df -B1 -P",
         {0, "  \n"},
         "UnableToFetchDataFromBox: Unable to get storage free space at the box."},
        {"uname -m", {std::nullopt, "", "", "Connection lost"}, "BoxCommandError: Connection lost"},
    };
    for (const auto& c : cases) {
        FakeBoxConnection box;
        // The box is complete apart from the one reply replaced next, so the error can be put down
        // to that reply.
        prepare_box(box);
        box.on(c.command, c.reply);
        // Stays in place if create returns normally, which makes the comparison below fail with a
        // readable text.
        std::string error = "no error";
        try {
            BoxPlatform::create(box, debian_on_kernel_4_9(), SETTINGS);
        } catch (const QuarvelError& raised) {
            // The type name is part of the compared text, so an error of the wrong class fails
            // even if its message is right.
            error = std::string(raised.type_name()) + ": " + raised.message();
        }
        EXPECT_EQ(error, c.error) << c.command << ": " << c.reply.stdout_text;
    }
}

TEST_F(BoxPlatformTest, UnreadableDfLinesAreLoggedAndSkipped) {
    // Has to exist before create runs, as the df lines are parsed and logged there.
    testkit::CapturedLog log;
    // One line can be used. Of the others, one is short of fields, one has a word for its total
    // and one a word for its available space.
    box_.on("df -B1 -P", {0,
                          "Filesystem 1-byte-blocks Used Available Capacity Mounted on\n"
                          "/dev/mmcblk0p1 66059264 23068672 42990592 35% /boot\n"
                          "/dev/sdb1 1000 10 990\n"
                          "/dev/sda1 lots 1073741824 62725623808 2% /media/data\n"
                          "/dev/sdb1 2000 100 many 5% /media/usb\n"});
    BoxPlatform platform = create();
    // Bad lines do not stop the platform from being created; the flag records that sizes may be
    // missing.
    EXPECT_TRUE(platform.have_storages_list_problems);
    EXPECT_EQ(platform.storages_list[0].space_free, 42990592);
    // Index 1 is /media/data and index 3 is /media/usb, in the order of the mounts. The latter
    // stays at 0 although its second line has a readable total of 2000: a line is used as a whole
    // or not at all.
    EXPECT_EQ(platform.storages_list[1].space_total, 0);
    EXPECT_EQ(platform.storages_list[3].space_total, 0);
    std::string text = log.text();
    EXPECT_NE(text.find("Unable to parse the storage volume info string: '/dev/sdb1 1000 10 990'. "
                        "This can result in incomplete filesystem info."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("'/dev/sda1 lots 1073741824 62725623808 2% /media/data'"),
              std::string::npos);
    EXPECT_NE(text.find("'/dev/sdb1 2000 100 many 5% /media/usb'"), std::string::npos);
}

TEST_F(BoxPlatformTest, FreeRamFromMemAvailableWhereTheKernelHasIt) {
    struct Case {
        std::vector<long long> kernel;
        std::string meminfo;
        long long free_bytes;
        bool trace_logged;
    };
    const std::string total = "MemTotal: 1016232 kB\n";
    // Kernel 3.10 uses MemFree even though MemAvailable is there, 4.9 prefers MemAvailable, and an
    // unknown version tries it too. A value of 0 falls back to MemFree silently, while a missing
    // or unreadable one also leaves a trace in the log. The unit counts: 5 MB are 5 * 1048576
    // bytes.
    std::vector<Case> cases = {
        {{3, 10}, total + "MemFree: 1000 kB\nMemAvailable: 5000 kB\n", 1000 * 1024, false},
        {{4, 9}, total + "MemFree: 1000 kB\nMemAvailable: 5000 kB\n", 5000 * 1024, false},
        {{4, 9}, total + "MemFree: 1000 kB\nMemAvailable: 0 kB\n", 1000 * 1024, false},
        {{4, 9}, total + "MemFree: 1000 kB\n", 1000 * 1024, true},
        {{4, 9}, total + "MemFree: 1000 kB\nMemAvailable: lots\n", 1000 * 1024, true},
        {{}, total + "MemFree: 1000 kB\nMemAvailable: 5 MB\n", 5 * 1048576, false},
    };
    for (const auto& c : cases) {
        testkit::CapturedLog log;
        distribution_.kernel_version = c.kernel;
        BoxPlatform platform = create();
        // Replaced after create, so the expected figure can come only from a fresh read of the
        // file and not from something kept in the platform.
        box_.on("cat /proc/meminfo", {0, c.meminfo});
        EXPECT_EQ(platform.obtain_ram_free_bytes(), c.free_bytes) << c.meminfo;
        bool logged = log.text().find("Exception while getting MemAvailable from /proc/meminfo:") !=
                      std::string::npos;
        EXPECT_EQ(logged, c.trace_logged) << c.meminfo;
        // Puts the standard text back, so the next round's create starts from the same facts.
        box_.on("cat /proc/meminfo", {0, MEMINFO});
    }
}

TEST_F(BoxPlatformTest, FreeRamWithoutMemFreeFails) {
    BoxPlatform platform = create();
    // MemAvailable is 0, which leads to MemFree, and with that missing as well there is nothing
    // left to fall back on.
    box_.on("cat /proc/meminfo", {0, "MemTotal: 1 kB\nMemAvailable: 0 kB\n"});
    EXPECT_THROW(platform.obtain_ram_free_bytes(), UnableToFetchDataFromBox);
}

TEST_F(BoxPlatformTest, ReportShowsTheFacts) {
    ::testing::internal::CaptureStdout();
    // Sizes are divided by powers of 1024 and rounded: 1016232 kB are 992 MB. For /boot, 42990592
    // free bytes are about 0.04 GB and print as 0.0, while the total of 66059264 is about 0.06 and
    // prints as 0.1.
    _obtain_box_platform(box_, distribution_);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\n"
              "Box properties detected:\n"
              "    IP address: 192.168.1.20\n"
              "    Network adapter name: eth0\n"
              "    Network adapter bandwidth: 1000 Mbps\n"
              "    SSH user is not root.\n"
              "    Linux distribution name: debian\n"
              "    Linux distribution version: 11\n"
              "    Linux kernel version: 4.9.253\n"
              "    Arch: armv7l\n"
              "    Number of CPUs: 2\n"
              "    CPU features: NEON\n"
              "    RAM: 992 MB (500 MB free)\n"
              "    File systems: \n"
              "        vfat on /boot: free 0.0 GB of 0.1 GB\n"
              "        ext4 on /media/data: free 58.4 GB of 60.0 GB\n"
              "        ext4 on /srv/again: free 58.4 GB of 60.0 GB\n"
              "        ntfs on /media/usb: free 0.0 GB of 0.0 GB\n"
              "\n");
}

TEST_F(BoxPlatformTest, ReportOfARootBoxWithoutKnownFactsWarns) {
    // The warnings at the end of the report point the reader to this name.
    set_log_file_ref("run1.log");
    // The second argument is the connection's name in the report, hence "Telnet user" in place of
    // "SSH user".
    FakeBoxConnection box({}, "Telnet");
    box.on("id -u", {0, "0"});
    box.on("ip a | grep -wF 10.0.0.2", {0, "inet 10.0.0.2/24 scope global eth0:1"});
    box.on("test -d /sys/class/net/eth0", {0, ""});
    // The failed read leaves the speed absent, which the report prints as Unknown.
    box.on("cat /sys/class/net/eth0/speed", {1, ""});
    box.obtain_connection_info();
    box.on("cat /proc/meminfo", {0, MEMINFO});
    box.on("uname -m", {1, ""});
    // There is no Features line, which is accepted because the failed uname leaves the
    // architecture unknown.
    box.on("cat /proc/cpuinfo", {0, "processor : 0\n"});
    // The single mount is a memory file system, so the list of file systems in the report stays
    // empty.
    box.on("cat /proc/mounts", {0, "tmpfs / tmpfs rw 0 0\n"});
    // The line "bad" can't be parsed and sets the flag behind the second warning, even though no
    // listed storage lacks its sizes.
    box.on("df -B1 -P", {0, "Filesystem 1-byte-blocks Used Available Capacity Mounted on\nbad\n"});
    // Left at its defaults, which print as custom, none and unknown. The missing kernel version
    // causes the first warning, and free memory is still taken from MemAvailable.
    LinuxDistribution custom;

    ::testing::internal::CaptureStdout();
    _obtain_box_platform(box, custom);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\n"
              "Box properties detected:\n"
              "    IP address: 10.0.0.2\n"
              "    Network adapter name: eth0\n"
              "    Network adapter bandwidth: Unknown\n"
              "    Telnet user is root.\n"
              "    Linux distribution name: custom\n"
              "    Linux distribution version: none\n"
              "    Linux kernel version: unknown\n"
              "    Arch: None\n"
              "    Number of CPUs: 1\n"
              "    CPU features: None\n"
              "    RAM: 992 MB (500 MB free)\n"
              "    File systems: \n"
              "\n"
              "\n"
              "WARNING: Can't determine OS kernel version. Check \"uname -r\" command output in "
              "'run1.log'\n"
              "WARNING: File system info can be incomplete. See details in 'run1.log'\n");
}

}  // namespace
}  // namespace quarvel
