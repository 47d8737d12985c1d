#pragma once
// Whether the box has free RAM enough for a load test's cameras.

#include "quarvel/config/config_parser.h"
#include "quarvel/inspection/box_platform.h"

namespace quarvel {

inline constexpr long long BYTES_PER_MEGABYTE = 1048576;

// Returns `ram_free_bytes` when it covers `test_camera_count` cameras of
// `ram_per_camera_megabytes` each (exactly enough suffices); otherwise throws
// InsufficientResourcesError naming the largest count that would fit.
long long _check_box_ram_free_bytes(long long ram_free_bytes, long long ram_per_camera_megabytes,
                                    long long test_camera_count);

// Reads the box's free RAM and checks it against ramPerCameraMegabytes. A failed read
// throws the platform's error unchanged.
long long _obtain_and_check_box_ram_free_bytes(const BoxPlatform& box_platform,
                                               const ConfigParser& ini,
                                               long long test_camera_count);

}  // namespace quarvel
