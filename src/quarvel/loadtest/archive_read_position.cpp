/*
 * Turns an offset in seconds into an absolute archive position, with the first camera's archive
 * start as the base for the whole load test.
 */
#include "quarvel/loadtest/archive_read_position.h"

#include "quarvel/core/numbers.h"
#include "quarvel/core/platform_errors.h"

namespace quarvel {

long long _archive_read_pos_ms_utc(ServerApi& api, const std::vector<Camera>& cameras,
                                   long long total_archive_stream_count,
                                   long long archive_reading_pos_s) {
    if (total_archive_stream_count <= 0) {
        return 0;
    }
    // Checked after the early return, so a test without archive streams may pass an empty camera
    // list.
    QUARVEL_ASSERT(!cameras.empty());
    // An offset of 60 adds 60000 ms; a sum or product too large is clamped instead of wrapping.
    return saturating_add(api.get_archive_start_time_ms(cameras.front().id),
                          saturating_mul(archive_reading_pos_s, 1000));
}

}  // namespace quarvel
