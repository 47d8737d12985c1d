/*
 * Collects a Linux box's memory, processor and storage facts over a connection, by reading files
 * under /proc and running uname and df. Creation takes one snapshot: the mount table decides which
 * storages are kept, and the df output then fills in their sizes. Missing essentials end creation
 * with an exception, while df rows that cannot be read are logged and only set a flag. Free memory
 * is not part of the snapshot but is read again on each request.
 */
#include "quarvel/inspection/box_platform.h"

#include <algorithm>

#include "quarvel/core/error_report.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/output_lines.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/text.h"
#include "quarvel/inspection/human_readable_size.h"

namespace quarvel {
namespace {

const std::string MEMINFO_PATH = "/proc/meminfo";
const std::string CPUINFO_PATH = "/proc/cpuinfo";

// Reads the file anew on each call, within the timeout from the settings, and throws when no
// content comes back.
ProcKeyValues read_meminfo(const BoxConnection& connection, const BoxPlatformSettings& settings) {
    auto content = connection.get_file_content(
        MEMINFO_PATH, {.timeout_s = settings.box_get_proc_meminfo_timeout_s});
    if (!content) {
        throw BoxFileContentError(MEMINFO_PATH);
    }
    return _parse_proc_key_values(*content);
}

// The match is exact and case-sensitive, so tmpfs or overlay mounts, for example, are left out.
bool is_fs_of_interest(const std::string& fs) {
    static const std::vector<std::string> TYPES = {"ext2", "ext3", "ext4", "ntfs", "vfat"};
    return std::find(TYPES.begin(), TYPES.end(), fs) != TYPES.end();
}

}  // namespace

// Splits at the first colon and trims both sides: "MemTotal:   2048 kB" gives "MemTotal" and "2048
// kB". Lines without a colon are skipped. A repeated key keeps its last value, so the
// per-processor blocks of cpuinfo collapse into one.
ProcKeyValues _parse_proc_key_values(std::string_view content) {
    ProcKeyValues values;
    for (std::string_view line : split_output_lines(content)) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        values[std::string(trim(line.substr(0, colon)))] =
            std::string(trim(line.substr(colon + 1)));
    }
    return values;
}

// A missing, empty or unreadable value ends in the same exception type, so callers have one
// failure to handle; for an unreadable one the conversion error is passed along as its cause.
long long _meminfo_param_bytes(const ProcKeyValues& meminfo, const std::string& param) {
    auto found = meminfo.find(param);
    if (found == meminfo.end()) {
        throw UnableToFetchDataFromBox("Unable to read param " + quoted(param) +
                                       " from /proc/meminfo at the box.");
    }
    const std::string& value = found->second;
    if (value.empty()) {
        throw UnableToFetchDataFromBox("Empty value of param " + quoted(param) +
                                       " in /proc/meminfo at the box.");
    }
    try {
        return meminfo_size_to_bytes(value);
    } catch (const std::exception&) {
        throw UnableToFetchDataFromBox("Incorrect value of param " + quoted(param) +
                                           " in /proc/meminfo at the box: " + quoted(value) + ".",
                                       std::current_exception());
    }
}

std::vector<std::string> _cpu_features(const std::optional<std::string>& arch,
                                       const ProcKeyValues& cpuinfo) {
    // An absent arch differs from both names, so it gives an empty list too. Features is required
    // only on these two architectures.
    if (arch != "aarch64" && arch != "armv7l") {
        return {};
    }
    auto features = cpuinfo.find("Features");
    if (features == cpuinfo.end()) {
        throw UnableToFetchDataFromBox("Unable to parse 'Features' from /proc/cpuinfo at the box.");
    }
    auto tokens = split_whitespace(features->second);
    // Whole words are compared, so a longer feature name that merely contains "neon" does not
    // count.
    if (std::find(tokens.begin(), tokens.end(), "neon") != tokens.end()) {
        return {"NEON"};
    }
    return {};
}

// Counts lines in the raw text, because the parsed map keeps only one "processor" entry however
// many there are. The match is case-sensitive, so a "Processor" line is not counted.
int _count_processors(std::string_view cpuinfo) {
    auto lines = split_output_lines(cpuinfo);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](std::string_view line) {
        return line.starts_with("processor");
    }));
}

// Keeps the writable storages with a listed file system, in their given order. The result may be
// empty.
StoragesMap _storages_of_interest(const StoragesMap& storages) {
    StoragesMap kept;
    std::copy_if(storages.begin(), storages.end(), std::back_inserter(kept),
                 [](const StorageRecord& storage) {
                     return storage.is_writable() && is_fs_of_interest(storage.fs);
                 });
    return kept;
}

// Copies sizes from df rows into the matching storages, and returns false if a row could not be
// read. A storage that df does not list keeps its old sizes and does not affect the result.
bool _apply_df_output(std::string_view df_output, StoragesMap& storages) {
    bool all_read = true;
    auto lines = split_output_lines(df_output);
    // Row 0 holds the column titles.
    for (size_t i = 1; i < lines.size(); ++i) {
        auto fields = split_whitespace(lines[i]);
        long long total = 0;
        long long free = 0;
        try {
            // The row "/dev/sda1 1000 400 600 40% /" has six fields: 1000 is the total and 600 the
            // available space. A mount point with blanks gives more fields, which does no harm as
            // the sizes come before it.
            if (fields.size() < 6) {
                throw std::invalid_argument("too few fields");
            }
            total = df_size_to_bytes(fields[1]);
            free = df_size_to_bytes(fields[3]);
        } catch (const std::exception&) {
            // Only this row is given up; its storage keeps the sizes it had, and later rows are
            // still applied.
            all_read = false;
            log::write("Unable to parse the storage volume info string: " + quoted(lines[i]) +
                       ". This can result in incomplete filesystem info.");
            continue;
        }
        for (StorageRecord& storage : storages) {
            // There is no break, because one device may be mounted in several places and each
            // record needs the sizes.
            if (storage.device == fields[0]) {
                storage.space_total = total;
                storage.space_free = free;
            }
        }
    }
    return all_read;
}

BoxPlatform::BoxPlatform(const BoxConnection& connection, LinuxDistribution distribution,
                         BoxPlatformSettings platform_settings)
    : device(connection),
      linux_distribution(std::move(distribution)),
      settings(platform_settings) {}

BoxPlatform BoxPlatform::create(const BoxConnection& connection,
                                const LinuxDistribution& linux_distribution,
                                const BoxPlatformSettings& settings) {
    BoxPlatform platform(connection, linux_distribution, settings);
    // Total memory is required: a failure here leaves through create, unlike a failed MemAvailable
    // later.
    platform.ram_bytes = _meminfo_param_bytes(read_meminfo(connection, settings), "MemTotal");
    // The result is not checked, so a box that gives no architecture is still accepted, without
    // processor features.
    platform.arch = connection.eval("uname -m");

    auto cpuinfo = connection.get_file_content(CPUINFO_PATH);
    if (!cpuinfo) {
        throw BoxFileContentError(CPUINFO_PATH);
    }
    platform.cpu_features = _cpu_features(platform.arch, _parse_proc_key_values(*cpuinfo));

    auto storages = get_storages_map(connection);
    // This tests the full mount table. An empty list after the filter below is accepted.
    if (!storages || storages->empty()) {
        throw UnableToFetchDataFromBox("Unable to get mounted storages at the box.");
    }
    // Must come before the df step, which updates existing records but adds none.
    platform.storages_list = _storages_of_interest(*storages);

    // -B1 asks for sizes in bytes, and -P keeps each file system on one line with fixed columns,
    // as the parser expects.
    auto df_output = connection.eval("df -B1 -P");
    if (!df_output || df_output->empty()) {
        throw UnableToFetchDataFromBox("Unable to get storage free space at the box.");
    }
    platform.have_storages_list_problems = !_apply_df_output(*df_output, platform.storages_list);
    platform.cpu_count = _count_processors(*cpuinfo);
    return platform;
}

// Prefers MemAvailable and falls back to MemFree from the same reading. A failed MemAvailable is
// only logged, whereas a failed MemFree reaches the caller.
long long BoxPlatform::obtain_ram_free_bytes() const {
    ProcKeyValues meminfo = read_meminfo(device.get(), settings);
    long long available = 0;
    if (linux_distribution.supports_mem_available()) {
        try {
            available = _meminfo_param_bytes(meminfo, "MemAvailable");
        } catch (const std::exception&) {
            log::write_with_trace("Exception while getting MemAvailable from /proc/meminfo:",
                                  format_error_trace(std::current_exception()));
        }
    }
    // Zero stands for no usable value: not supported, failed, or reported as 0.
    if (available != 0) {
        return available;
    }
    return _meminfo_param_bytes(meminfo, "MemFree");
}

std::optional<StoragesMap> BoxPlatform::get_storages_map(const BoxConnection& connection) {
    auto content = connection.get_file_content("/proc/mounts");
    // No content and empty content look the same to the caller; create turns both into an
    // exception.
    if (!content || content->empty()) {
        return std::nullopt;
    }
    return _parse_mount_table(*content);
}

}  // namespace quarvel
