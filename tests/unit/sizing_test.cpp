/*
 * Checks how two readings of free storage and free RAM, an average CPU usage and a camera count
 * become per-camera figures, and how those figures are printed. The tests fill LoadTestFigures,
 * pass it through compute_sizing and, in two of them, on to sizing_lines. Together they cover an
 * ordinary run, a run with missing or unusable measurements, and inputs at the limits of their
 * types.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quarvel/loadtest/sizing.h"

namespace quarvel {
namespace {

// In order: the archive bitrate in Mbps, the RAM per camera in megabytes and the CPU threshold as
// a ratio, as the printed lines below show.
const SizingSettings SETTINGS{4, 40, 0.5};

TEST(Sizing, FiguresPerCameraFromOneLoadTest) {
    LoadTestFigures figures;
    figures.test_number = 3;
    figures.camera_count = 16;
    figures.recording_seconds = 100;
    // 16 cameras writing 200,000 bytes a second each (1.6 Mbps)
    figures.storage_free_before_bytes = 8'000'000'000;
    // Storage drops by 320,000,000 bytes; divided by 16 cameras and 100 seconds, that is 200,000.
    figures.storage_free_after_bytes = 8'000'000'000 - 16LL * 200'000 * 100;
    figures.ram_free_before_bytes = 3000LL * 1048576;
    figures.ram_free_after_bytes = 3000LL * 1048576 - 16LL * 12 * 1048576;
    figures.cpu_usage_average = 0.32;

    Sizing sizing = compute_sizing(figures, SETTINGS);
    EXPECT_DOUBLE_EQ(*sizing.archive_bytes_per_second_per_camera, 200'000);
    // 17,280,000,000 bytes print as 17.3 GB, so storage uses decimal units, while the RAM line
    // counts 1048576 bytes to the megabyte.
    EXPECT_DOUBLE_EQ(*sizing.storage_bytes_per_camera_per_day, 200'000.0 * 86400);
    EXPECT_DOUBLE_EQ(*sizing.ram_bytes_per_camera, 12.0 * 1048576);
    EXPECT_DOUBLE_EQ(*sizing.cpu_usage_per_camera, 0.02);
    // 80 % of 50 % is 40 %: 20 cameras at 2 % each
    EXPECT_EQ(sizing.count_at_80_percent_of_cpu_threshold, 20);

    EXPECT_EQ(sizing_lines(figures, sizing, SETTINGS, 16),
              (std::vector<std::string>{
                  "Sizing, from load test #3 with 16 cameras:",
                  "    Archive write rate per camera: 1.60 Mbps (archiveBitratePerCameraMbps: 4 "
                  "Mbps).",
                  "    Storage per camera per day: 17.3 GB.",
                  "    Box RAM per camera: 12.0 MB (ramPerCameraMegabytes: 40 MB).",
                  "    Box CPU per camera: 2.00% (cpuUsageThreshold: 50%).",
                  "    Headroom: capacity 16 cameras; 20 cameras at 80% of the CPU threshold.",
              }));
}

TEST(Sizing, WhatWasNotMeasuredStaysUnknown) {
    LoadTestFigures figures;
    figures.test_number = 1;
    figures.camera_count = 1;
    figures.recording_seconds = 60;
    // free space grew: the server freed archives, the rate is unknown
    figures.storage_free_before_bytes = 100;
    figures.storage_free_after_bytes = 200;
    Sizing sizing = compute_sizing(figures, SETTINGS);
    EXPECT_FALSE(sizing.archive_bytes_per_second_per_camera);
    EXPECT_FALSE(sizing.ram_bytes_per_camera);
    EXPECT_FALSE(sizing.count_at_80_percent_of_cpu_threshold);
    // Without a capacity the headroom line drops its capacity part instead of printing a
    // placeholder for it.
    auto lines = sizing_lines(figures, sizing, SETTINGS, std::nullopt);
    EXPECT_EQ(lines[1],
              "    Archive write rate per camera: N/A (archiveBitratePerCameraMbps: 4 Mbps).");
    EXPECT_EQ(lines.back(), "    Headroom: N/A at 80% of the CPU threshold.");
}

// Free space is the server's number, free RAM the box's, the CPU usage a ratio of the box's
// counters: at the ends of their ranges the figures stay at those ends.
TEST(Sizing, FiguresAtTheEndsOfTheRange) {
    constexpr long long MAX = std::numeric_limits<long long>::max();
    constexpr long long MIN = std::numeric_limits<long long>::min();
    LoadTestFigures figures;
    figures.camera_count = 1;
    figures.recording_seconds = 1;
    figures.storage_free_before_bytes = MAX;
    // MAX - (-1) does not fit in a long long, so a plain signed subtraction would overflow.
    figures.storage_free_after_bytes = -1;
    // MIN - 1 overflows the other way. The result stays negative: RAM that grew is still reported,
    // unlike storage that grew.
    figures.ram_free_before_bytes = MIN;
    figures.ram_free_after_bytes = 1;
    // 0.4 / 1e-300 is far beyond a long long, and converting such a double is undefined, so the
    // count has to be clamped first.
    figures.cpu_usage_average = 1e-300;
    Sizing sizing = compute_sizing(figures, SETTINGS);
    EXPECT_DOUBLE_EQ(*sizing.archive_bytes_per_second_per_camera, static_cast<double>(MAX));
    EXPECT_DOUBLE_EQ(*sizing.ram_bytes_per_camera, static_cast<double>(MIN));
    EXPECT_EQ(sizing.count_at_80_percent_of_cpu_threshold, MAX);
}

}  // namespace
}  // namespace quarvel
