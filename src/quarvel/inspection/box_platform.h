#pragma once
// The box's hardware facts that the run needs and shows: RAM, CPUs, writable file systems.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/box/box_connection.h"
#include "quarvel/config/settings.h"
#include "quarvel/inspection/linux_distribution.h"
#include "quarvel/inspection/mount_table.h"

namespace quarvel {

// "key: value" lines of a /proc file, both trimmed; a repeated key keeps its last value.
using ProcKeyValues = std::map<std::string, std::string>;

class BoxPlatform {
public:
    // Reads /proc/meminfo, "uname -m", /proc/cpuinfo, /proc/mounts and "df -B1 -P".
    static BoxPlatform create(const BoxConnection& connection,
                              const LinuxDistribution& linux_distribution,
                              const BoxPlatformSettings& settings = {});

    // Free RAM now: MemAvailable where the kernel has it and it is not 0, else MemFree.
    long long obtain_ram_free_bytes() const;

    // The mount table; absent when /proc/mounts cannot be read or is empty.
    static std::optional<StoragesMap> get_storages_map(const BoxConnection& connection);

    std::reference_wrapper<const BoxConnection> device;
    LinuxDistribution linux_distribution;
    BoxPlatformSettings settings;
    long long ram_bytes = 0;
    std::optional<std::string> arch;
    int cpu_count = 0;
    std::vector<std::string> cpu_features;  // "NEON" or nothing
    StoragesMap storages_list;              // writable file systems of interest
    bool have_storages_list_problems = false;

private:
    BoxPlatform(const BoxConnection& connection, LinuxDistribution distribution,
                BoxPlatformSettings platform_settings);
};

ProcKeyValues _parse_proc_key_values(std::string_view content);

// One size of /proc/meminfo in bytes; UnableToFetchDataFromBox when missing, empty or
// unreadable.
long long _meminfo_param_bytes(const ProcKeyValues& meminfo, const std::string& param);

// "NEON" when an ARM box's Features line lists neon.
std::vector<std::string> _cpu_features(const std::optional<std::string>& arch,
                                       const ProcKeyValues& cpuinfo);

// Lines of /proc/cpuinfo that begin with "processor".
int _count_processors(std::string_view cpuinfo);

// The file systems worth reporting: writable ext2/3/4, ntfs or vfat, in mount order.
StoragesMap _storages_of_interest(const StoragesMap& storages);

// Fills the sizes of the storages from a "df -B1 -P" output, matched by device. Returns
// false when a line could not be read (it is logged and skipped).
bool _apply_df_output(std::string_view df_output, StoragesMap& storages);

}  // namespace quarvel
