/*
 * Looks for holes in the cameras' recordings within a time span and words them for a report. The
 * span is a start on the server's clock plus a length; each camera's recorded periods are fetched
 * through the function passed in, and only cameras with gaps are returned, in the order of the ids
 * given.
 */
#include "quarvel/loadtest/recording_check.h"

#include <fmt/format.h>
#include <algorithm>

#include "quarvel/core/numbers.h"

namespace quarvel {

std::pair<long long, long long> _measured_span_ms(long long server_start_ms, long long lasted_ms) {
    return {server_start_ms, saturating_add(server_start_ms, lasted_ms)};
}

std::vector<CameraRecordingGaps> _find_recording_gaps(const RecordedPeriodsReader& periods_of,
                                                      const std::vector<std::string>& camera_ids,
                                                      long long from_ms, long long to_ms) {
    std::vector<CameraRecordingGaps> found;
    for (const std::string& camera_id : camera_ids) {
        auto gaps =
            recording_gaps(periods_of(camera_id), from_ms, to_ms, LONGEST_ALLOWED_RECORDING_GAP_MS);
        if (!gaps.empty()) {
            found.push_back({camera_id, std::move(gaps)});
        }
    }
    return found;
}

// Gaps of 1500 and 2250 ms give "2 gap(s)" and "2.250 s". The 1 s in the text is fixed, so it does
// not follow a change of LONGEST_ALLOWED_RECORDING_GAP_MS.
std::string recording_gap_message(const CameraRecordingGaps& camera) {
    long long longest_ms = 0;
    for (const RecordingGap& gap : camera.gaps) {
        longest_ms = std::max(longest_ms, gap.duration_ms());
    }
    return fmt::format(
        "Recording of camera {} has {} gap(s) longer than 1 s; the longest is "
        "{:.3f} s.",
        camera.camera_id, camera.gaps.size(), static_cast<double>(longest_ms) / 1000);
}

}  // namespace quarvel
