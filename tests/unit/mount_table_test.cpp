/*
 * Tests reading a mount table: one line into a record, a whole table into an ordered list with one
 * record per mount point, and the decoding of escaped characters in a mount point. Parsing leaves
 * the escapes as they are, so decoding is a separate step. Lines that cannot be read yield no
 * record, and the table goes on with the rest.
 */
#include "quarvel/inspection/mount_table.h"

#include <gtest/gtest.h>

#include "support/lib/captured_log.h"

namespace quarvel {
namespace {

TEST(MountLine, FieldsAndFlags) {
    auto record = _parse_mount_line(
        "/dev/mmcblk0p1 /media/sd\\040card vfat rw,relatime,fmask=0022,codepage=437,ro=x 1 2");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->device, "/dev/mmcblk0p1");
    EXPECT_EQ(record->point, "/media/sd\\040card");
    EXPECT_EQ(record->fs, "vfat");
    // A bare option is stored as true and one with "=" as its text, so "0022" keeps its leading
    // zeros. "ro=x" is therefore not the read-only flag, and the mount stays writable.
    std::map<std::string, MountFlagValue> flags = {{"rw", true},
                                                   {"relatime", true},
                                                   {"fmask", std::string("0022")},
                                                   {"codepage", std::string("437")},
                                                   {"ro", std::string("x")}};
    EXPECT_EQ(record->flags, flags);
    EXPECT_TRUE(record->dump);
    EXPECT_EQ(record->check_priority, 2);
    EXPECT_EQ(record->space_total, 0);
    EXPECT_EQ(record->space_free, 0);
    EXPECT_TRUE(record->is_writable());
}

TEST(MountLine, WritableOnlyWithABareRwFlag) {
    struct Case {
        std::string options;
        bool writable;
    };
    // The match is on the whole option and its bare form: "rw=1" has a value and "rwx" merely
    // starts with rw. Position in the list does not matter.
    std::vector<Case> cases = {{"rw", true},       {"ro,relatime", false}, {"rw=1", false},
                               {"noatime", false}, {"relatime,rw", true},  {"rwx", false}};
    for (const auto& [options, writable] : cases) {
        auto record = _parse_mount_line("/dev/sda1 /mnt ext4 " + options + " 0 0");
        ASSERT_TRUE(record) << options;
        EXPECT_EQ(record->is_writable(), writable) << options;
        EXPECT_FALSE(record->dump);
    }
}

TEST(MountLine, UnreadableLinesGiveNothing) {
    // Too few fields, a number that is not one, and a number with trailing characters are all
    // refused; "1x" is not read as 1.
    for (std::string line : {"", "/dev/sda1 /mnt ext4 rw 0", "/dev/sda1 /mnt ext4 rw 0 x",
                             "/dev/sda1 /mnt ext4 rw 0 1x", "garbage"}) {
        EXPECT_FALSE(_parse_mount_line(line)) << line;
    }
}

TEST(MountTable, LaterLineForAPointReplacesTheRecordInItsPlace) {
    testkit::CapturedLog log;
    // The first line ends in a carriage return, which must not spoil its last number. The second
    // /mnt line overrides the first, as with a later mount over the same point.
    auto storages = _parse_mount_table(
        "rootfs / rootfs rw 0 0\r\n"
        "/dev/sda1 /mnt ext4 ro 0 0\n"
        "\n"
        "broken line\n"
        "tmpfs /tmp tmpfs rw 0 0\n"
        "/dev/sdb1 /mnt vfat rw 0 0\n");
    ASSERT_EQ(storages.size(), 3u);
    EXPECT_EQ(storages[0].point, "/");
    EXPECT_EQ(storages[0].check_priority, 0);
    // /mnt keeps its second place, ahead of /tmp, though its data comes from the last line.
    EXPECT_EQ(storages[1].point, "/mnt");
    EXPECT_EQ(storages[1].device, "/dev/sdb1");
    EXPECT_EQ(storages[1].fs, "vfat");
    EXPECT_EQ(storages[2].point, "/tmp");
    EXPECT_NE(log.text().find("Unable to parse the mount table line: 'broken line'."),
              std::string::npos)
        << log.text();
}

TEST(MountPoint, KernelEscapesDecoded) {
    // An escape is a backslash and three octal digits: 040 is 32, a space, and 134 is 92, the
    // backslash itself.
    EXPECT_EQ(_decode_mount_point("/media/sd\\040card"), "/media/sd card");
    EXPECT_EQ(_decode_mount_point("/a\\011b\\012c\\134d"), "/a\tb\nc\\d");
    EXPECT_EQ(_decode_mount_point("/plain"), "/plain");
    // Two digits are too few and 9 is not octal, so both texts stay untouched.
    EXPECT_EQ(_decode_mount_point("/cut\\04"), "/cut\\04");
    EXPECT_EQ(_decode_mount_point("/not\\999"), "/not\\999");
}

}  // namespace
}  // namespace quarvel
