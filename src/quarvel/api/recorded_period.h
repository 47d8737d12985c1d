#pragma once
// The server's recorded periods of one camera, and the gaps they leave in a span of time.

#include <vector>

namespace quarvel {

struct RecordedPeriod {
    long long start_ms = 0;      // server time, ms since the epoch
    long long duration_ms = -1;  // -1: still being recorded
};

struct RecordingGap {
    long long start_ms = 0;
    long long end_ms = 0;
    long long duration_ms() const;
};

// The stretches of [from_ms, to_ms) that no period covers and that last longer than
// `longest_allowed_ms`. A period still being recorded covers up to `to_ms`.
std::vector<RecordingGap> recording_gaps(std::vector<RecordedPeriod> periods, long long from_ms,
                                         long long to_ms, long long longest_allowed_ms);

}  // namespace quarvel
