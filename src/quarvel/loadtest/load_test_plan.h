#pragma once
// How many live and archive streams a load test opens for its camera count.

namespace quarvel {

struct StreamCounts {
    long long live = 0;
    long long archive = 0;
};

// The ceiling of the ratio times the camera count, of the double product as it is: 1.1 for
// 50 cameras is 55.00000000000001, hence 56 streams.
long long _total_stream_count(double streams_per_camera_ratio, long long camera_count);

StreamCounts _stream_counts(double live_streams_per_camera_ratio,
                            double archive_streams_per_camera_ratio, long long camera_count);

}  // namespace quarvel
