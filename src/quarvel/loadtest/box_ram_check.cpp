/*
 * Checks free RAM against the need per camera times the camera count, and either hands the free
 * figure back or throws. The need is multiplied out in two steps, megabytes to bytes and then by
 * the count, each clamped so that a huge setting cannot wrap round and pass.
 */
#include "quarvel/loadtest/box_ram_check.h"

#include <fmt/format.h>

#include <limits>

#include "quarvel/core/errors.h"

namespace quarvel {
namespace {

// A product too large for 64 bits stands for "more than any box has".
long long saturating_product(long long a, long long b) {
    long long product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<long long>::max() : product;
}

}  // namespace

long long _check_box_ram_free_bytes(long long ram_free_bytes, long long ram_per_camera_megabytes,
                                    long long test_camera_count) {
    long long ram_per_camera_bytes =
        saturating_product(ram_per_camera_megabytes, BYTES_PER_MEGABYTE);
    long long ram_required_bytes = saturating_product(ram_per_camera_bytes, test_camera_count);
    if (ram_free_bytes < ram_required_bytes) {
        // Rounds down: with 1000 MB free and 300 MB per camera, 4 cameras need 1200 MB and the
        // message names 3. A need of 0 per camera makes the requirement 0, so with free RAM of 0
        // or more this division is not reached.
        long long maximum_camera_count = ram_free_bytes / ram_per_camera_bytes;
        throw InsufficientResourcesError(fmt::format(
            "Not enough free RAM on the box for {} camera(s); maximum number of cameras is {}.",
            test_camera_count, maximum_camera_count));
    }
    return ram_free_bytes;
}

long long _obtain_and_check_box_ram_free_bytes(const BoxPlatform& box_platform,
                                               const ConfigParser& ini,
                                               long long test_camera_count) {
    return _check_box_ram_free_bytes(box_platform.obtain_ram_free_bytes(),
                                     ini.integer("ramPerCameraMegabytes"), test_camera_count);
}

}  // namespace quarvel
