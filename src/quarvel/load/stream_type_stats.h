#pragma once
// Frame-dropping situations and the worst lag of the streams of one type ("live" or
// "archive"), from the frames of the measurement phase.

#include <cstdint>
#include <string>
#include <string_view>

#include "quarvel/load/flat_string_map.h"

namespace quarvel {

struct StreamTypeStatsSettings {
    long long test_stream_fps_high = 30;                 // testStreamFpsHigh, at least 1
    long long max_allowed_pts_diff_deviation_us = 2000;  // maxAllowedPtsDiffDeviationUs
};

class StreamTypeStats {
public:
    // Everything known of one stream. One record per stream rather than one map per field:
    // every frame needs them all, so one lookup serves.
    struct StreamRecord {
        bool has_frames = false;
        std::int64_t first_timestamp_us = 0;  // host time of the stream's first frame
        std::int64_t first_pts_us = 0;
        std::int64_t last_pts_us = 0;
    };

    StreamTypeStats(std::string type, const StreamTypeStatsSettings& ini);

    // One frame of a stream of this type, handled at host time `current_timestamp_s`
    // (wall clock, seconds). `camera_id` only names the stream's camera in the log, so it is
    // taken by reference and read only then: on every frame, reading it would cost a cache
    // miss. Never fails: unusual timestamps are counted, not rejected.
    void update_with_new_frame(const std::string& camera_id, std::string_view stream_id,
                               std::int64_t pts_us, double current_timestamp_s);
    // The same for a stream whose record the caller keeps, starting from a fresh record: a
    // caller that looks every frame's stream up anyway spares the lookup by id. A stream is
    // fed one way or the other, never both.
    void update_with_new_frame(StreamRecord& stream, const std::string& camera_id,
                               std::int64_t pts_us, double current_timestamp_s);

    // The spread between the most negative and the most positive lag seen, never negative.
    std::int64_t worst_lag_us() const;
    long long frame_drops() const { return _frame_drops; }

private:
    void _update_max_lag(std::int64_t pts_us, std::int64_t timestamp_us,
                         const StreamRecord& stream);
    void _update_frame_drops(const std::string& camera_id, std::int64_t pts_us,
                             const StreamRecord& stream);

    std::string _type;
    StreamTypeStatsSettings _ini;
    long long _frame_drops = 0;
    std::int64_t _min_lag_us = 0;
    std::int64_t _max_lag_us = 0;
    FlatStringMap<StreamRecord> _streams;
    std::int64_t _expected_pts_diff_us;
};

}  // namespace quarvel
