#pragma once
// The box's mount table (/proc/mounts) as storage records.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarvel {

// One mount option: "key=value" gives the value text, a bare option gives true.
using MountFlagValue = std::variant<std::string, bool>;

struct StorageRecord {
    std::string device;  // /dev/sda1, /dev/root, ...
    std::string point;   // as the kernel writes it: a blank stays \040
    std::string fs;
    std::map<std::string, MountFlagValue> flags;
    bool dump = false;
    long long check_priority = 0;
    long long space_total = 0;  // bytes, from df
    long long space_free = 0;   // bytes available, from df

    bool is_writable() const;
};

// Mount point to record; each point once, in the order the points first appear.
using StoragesMap = std::vector<StorageRecord>;

// One /proc/mounts line; absent when it lacks a field or its check priority is no number.
std::optional<StorageRecord> _parse_mount_line(std::string_view line);

// The whole file. A later line for a mount point already seen (a file system mounted over
// another) replaces the record at the earlier place. Lines that cannot be read are logged
// and left out.
StoragesMap _parse_mount_table(std::string_view content);

// A mount point with the kernel's octal escapes (\040 for a blank, ...) decoded.
std::string _decode_mount_point(std::string_view point);

}  // namespace quarvel
