#pragma once
// After a load test's measurement: do the server's recorded periods of every camera cover the
// measured time? A gap longer than a second means frames the server did not record.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/api/recorded_period.h"

namespace quarvel {

inline constexpr long long LONGEST_ALLOWED_RECORDING_GAP_MS = 1000;

struct CameraRecordingGaps {
    std::string camera_id;
    std::vector<RecordingGap> gaps;
};

using RecordedPeriodsReader = std::function<std::vector<RecordedPeriod>(const std::string&)>;

// The span [from_ms, to_ms) of the server's clock that a measurement covered: from the server
// time read when it began, for `lasted_ms` of the host's clock. The start is the server's
// number: near the end of the range, the span ends there.
std::pair<long long, long long> _measured_span_ms(long long server_start_ms, long long lasted_ms);

// The cameras whose periods leave gaps in [from_ms, to_ms) of the server's clock, in the
// order given. The reader's errors (ServerApiError) are not caught.
std::vector<CameraRecordingGaps> _find_recording_gaps(const RecordedPeriodsReader& periods_of,
                                                      const std::vector<std::string>& camera_ids,
                                                      long long from_ms, long long to_ms);

// "Recording of camera {id} has 1 gap(s) longer than 1 s; the longest is 3.020 s."
std::string recording_gap_message(const CameraRecordingGaps& camera);

}  // namespace quarvel
