/*
 * Turns the facts gathered from the box into one text, sends it to report() and follows it with
 * warnings about facts that are missing or incomplete. _obtain_box_platform creates the platform,
 * asks it for the free RAM and hands both to _format_box_properties, which formats what it is
 * given. Absent facts become placeholder words, so a partly known box still gets a report with its
 * full set of lines.
 */
#include "quarvel/inspection/box_properties_report.h"

#include <fmt/format.h>

#include "quarvel/core/log_file_ref.h"
#include "quarvel/core/report.h"

namespace quarvel {
namespace {

// A double, so that byte counts divide with a fraction: 1610612736 bytes show as 1.5 GB.
constexpr double BYTES_PER_GB = 1073741824.0;
// An integer, so RAM is cut to whole megabytes: 1040621568 bytes show as 992 MB.
constexpr long long BYTES_PER_MB = 1048576;

std::string file_system_rows(const StoragesMap& storages) {
    std::string rows;
    for (const StorageRecord& storage : storages) {
        // The newline goes between rows only; the report's format string supplies the one after
        // the last row.
        if (!rows.empty()) {
            rows += "\n";
        }
        rows +=
            fmt::format("        {} on {}: free {:.1f} GB of {:.1f} GB", storage.fs, storage.point,
                        storage.space_free / BYTES_PER_GB, storage.space_total / BYTES_PER_GB);
    }
    return rows;
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        text += (i ? separator : "") + items[i];
    }
    return text;
}

std::string log_file_shown() {
    // A pair of quotes takes the place of the reference when there is no log file, so the warnings
    // still read as whole sentences.
    return log_file_ref().value_or("''");
}

}  // namespace

std::string _format_box_properties(const BoxConnection& connection, const BoxPlatform& platform,
                                   long long ram_free_bytes) {
    const LinuxDistribution& distribution = platform.linux_distribution;
    return fmt::format(
        "\nBox properties detected:\n"
        "    IP address: {}\n"
        "    Network adapter name: {}\n"
        "    Network adapter bandwidth: {}\n"
        "    {} user is{} root.\n"
        "    Linux distribution name: {}\n"
        "    Linux distribution version: {}\n"
        "    Linux kernel version: {}\n"
        "    Arch: {}\n"
        "    Number of CPUs: {}\n"
        "    CPU features: {}\n"
        "    RAM: {} MB ({} MB free)\n"
        "    File systems: \n"
        "{}\n",
        connection.ip.value_or("None"), connection.eth_name.value_or("None"),
        connection.eth_speed ? *connection.eth_speed + " Mbps" : "Unknown",
        connection.connection_type_name, connection.is_root ? "" : " not", distribution.name,
        distribution.version, distribution.get_kernel_version(), platform.arch.value_or("None"),
        platform.cpu_count,
        platform.cpu_features.empty() ? "None" : joined(platform.cpu_features, ", "),
        platform.ram_bytes / BYTES_PER_MB, ram_free_bytes / BYTES_PER_MB,
        file_system_rows(platform.storages_list));
}

BoxPlatform _obtain_box_platform(const BoxConnection& connection,
                                 const LinuxDistribution& linux_distribution,
                                 const BoxPlatformSettings& settings) {
    BoxPlatform platform = BoxPlatform::create(connection, linux_distribution, settings);
    // The free RAM goes straight into the text; the returned platform does not carry it, so a
    // caller that needs it asks again.
    report(_format_box_properties(connection, platform, platform.obtain_ram_free_bytes()));
    if (!linux_distribution.is_kernel_version_detected()) {
        report("WARNING: Can't determine OS kernel version. Check \"uname -r\" command output in " +
               log_file_shown());
    }
    if (platform.have_storages_list_problems) {
        report("WARNING: File system info can be incomplete. See details in " + log_file_shown());
    }
    return platform;
}

}  // namespace quarvel
