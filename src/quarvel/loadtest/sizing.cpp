/*
 * Divides what one load test consumed by its camera count and prints the results beside the
 * configured values. compute_sizing fills a figure only when the readings behind it are present,
 * and sizing_lines prints "N/A" for one left empty, so a partly measured test still gives a report
 * with all its lines. The daily storage follows from the write rate, and the headroom count from
 * the CPU usage per camera.
 */
#include "quarvel/loadtest/sizing.h"

#include <fmt/format.h>
#include <cmath>
#include <functional>

#include "quarvel/core/numbers.h"
#include "quarvel/loadtest/box_ram_check.h"
#include "quarvel/loadtest/capacity_verdict.h"

namespace quarvel {
namespace {

constexpr double SECONDS_PER_DAY = 86400;
// The "80%" in the report text is written out separately, so a change here has to be made there
// too.
constexpr double HEADROOM_SHARE = 0.8;

// The formatter runs only for a present value, so it need not handle absence.
std::string or_not_measured(const std::optional<double>& value,
                            const std::function<std::string(double)>& format) {
    return value ? format(*value) : std::string("N/A");
}

// Decimal gigabytes: 21600000000 bytes print as "21.6 GB".
std::string gigabytes(double bytes) {
    return fmt::format("{:.1f} GB", bytes / 1e9);
}

}  // namespace

Sizing compute_sizing(const LoadTestFigures& figures, const SizingSettings& settings) {
    Sizing sizing;
    const auto cameras = static_cast<double>(figures.camera_count);
    // Every figure is divided by the camera count, so without cameras all of them stay absent.
    if (cameras <= 0) {
        return sizing;
    }
    if (figures.storage_free_before_bytes && figures.storage_free_after_bytes &&
        figures.recording_seconds > 0) {
        // Free space only falls while recording; a rise means the server freed old
        // archives, which says nothing about the rate. Both are the server's numbers.
        const auto written = static_cast<double>(
            saturating_sub(*figures.storage_free_before_bytes, *figures.storage_free_after_bytes));
        // Example: 9000000000 bytes written in 3600 seconds by 10 cameras are 250000 bytes per
        // second per camera, or 21.6 GB a day. No change in free space is a valid rate of 0.
        if (written >= 0) {
            sizing.archive_bytes_per_second_per_camera =
                written / figures.recording_seconds / cameras;
            sizing.storage_bytes_per_camera_per_day =
                *sizing.archive_bytes_per_second_per_camera * SECONDS_PER_DAY;
        }
    }
    if (figures.ram_free_before_bytes && figures.ram_free_after_bytes) {
        sizing.ram_bytes_per_camera =
            static_cast<double>(
                saturating_sub(*figures.ram_free_before_bytes, *figures.ram_free_after_bytes)) /
            cameras;
    }
    if (figures.cpu_usage_average) {
        sizing.cpu_usage_per_camera = *figures.cpu_usage_average / cameras;
        // A usage of 0 stays as a figure but gives no count, since it cannot be divided by. With a
        // threshold of 0.5 and 0.03 per camera, 0.8 * 0.5 / 0.03 is 13.3, so the count is 13. The
        // floor keeps the count within the share; round_half_even then only turns a whole number
        // into an integer.
        if (*sizing.cpu_usage_per_camera > 0) {
            // A usage next to nothing gives a count beyond every camera: the range's end.
            sizing.count_at_80_percent_of_cpu_threshold = round_half_even(std::floor(
                HEADROOM_SHARE * settings.cpu_usage_threshold / *sizing.cpu_usage_per_camera));
        }
    }
    return sizing;
}

std::vector<std::string> sizing_lines(const LoadTestFigures& figures, const Sizing& sizing,
                                      const SizingSettings& settings,
                                      std::optional<long long> capacity) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("Sizing, from load test #{} with {}:", figures.test_number,
                                camera_count_text(figures.camera_count)));
    // The rate is kept in bytes, so it is multiplied by 8 for megabits: 250000 bytes per second
    // print as "2.00 Mbps".
    lines.push_back(fmt::format(
        "    Archive write rate per camera: {} (archiveBitratePerCameraMbps: {} Mbps).",
        or_not_measured(sizing.archive_bytes_per_second_per_camera,
                        [](double rate) { return fmt::format("{:.2f} Mbps", rate * 8 / 1e6); }),
        settings.archive_bitrate_per_camera_mbps));
    lines.push_back(
        fmt::format("    Storage per camera per day: {}.",
                    or_not_measured(sizing.storage_bytes_per_camera_per_day, gigabytes)));
    lines.push_back(fmt::format(
        "    Box RAM per camera: {} (ramPerCameraMegabytes: {} MB).",
        or_not_measured(sizing.ram_bytes_per_camera,
                        [](double bytes) {
                            return fmt::format("{:.1f} MB",
                                               bytes / static_cast<double>(BYTES_PER_MEGABYTE));
                        }),
        settings.ram_per_camera_megabytes));
    lines.push_back(fmt::format(
        "    Box CPU per camera: {} (cpuUsageThreshold: {:.0f}%).",
        or_not_measured(sizing.cpu_usage_per_camera,
                        [](double usage) { return fmt::format("{:.2f}%", usage * 100); }),
        settings.cpu_usage_threshold * 100));
    std::string headroom = "    Headroom: ";
    // Without a search there is no capacity, and the line holds only the count derived from the
    // CPU usage.
    if (capacity) {
        headroom += fmt::format("capacity {}; ", camera_count_text(*capacity));
    }
    headroom += fmt::format("{} at 80% of the CPU threshold.",
                            sizing.count_at_80_percent_of_cpu_threshold
                                ? camera_count_text(*sizing.count_at_80_percent_of_cpu_threshold)
                                : std::string("N/A"));
    lines.push_back(headroom);
    return lines;
}

}  // namespace quarvel
