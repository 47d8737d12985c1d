/*
 * Turns streams-per-camera ratios into whole stream counts, rounding live and archive up
 * separately: ratios of 1 and 0.5 for 3 cameras give 3 live and 2 archive streams, from 3 and 1.5.
 */
#include "quarvel/loadtest/load_test_plan.h"

#include <cmath>

namespace quarvel {

long long _total_stream_count(double streams_per_camera_ratio, long long camera_count) {
    double product = streams_per_camera_ratio * static_cast<double>(camera_count);
    return static_cast<long long>(std::ceil(product));
}

StreamCounts _stream_counts(double live_streams_per_camera_ratio,
                            double archive_streams_per_camera_ratio, long long camera_count) {
    return {_total_stream_count(live_streams_per_camera_ratio, camera_count),
            _total_stream_count(archive_streams_per_camera_ratio, camera_count)};
}

}  // namespace quarvel
