/*
 * A stream's first frame becomes its reference; each later frame is compared with that reference
 * for lag and with the frame before it for the PTS step. The record of a stream holds only these
 * reference points, while the lag extremes and the drop count are shared by all streams of the
 * object. The overload taking an id finds or creates the record and passes it to the other one,
 * which does the work.
 */
#include "quarvel/load/stream_type_stats.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "quarvel/core/log.h"
#include "quarvel/core/platform_errors.h"

namespace quarvel {
namespace {

using Limits = std::numeric_limits<std::int64_t>;

// Timestamps come from outside; arithmetic on them saturates instead of overflowing.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t result;
    // A difference can pass the maximum only when b is negative, and the minimum only when it is
    // not.
    if (__builtin_sub_overflow(a, b, &result)) {
        return b < 0 ? Limits::max() : Limits::min();
    }
    return result;
}

std::int64_t saturating_abs(std::int64_t a) {
    // The minimum has no positive counterpart, so std::abs on it would be undefined.
    return a == Limits::min() ? Limits::max() : std::abs(a);
}

std::int64_t to_microseconds(double seconds) {
    double us = std::trunc(seconds * 1000000.0);
    // Written as a negation so that NaN, for which every such comparison is false, also ends here.
    if (!(us > static_cast<double>(Limits::min()))) {
        return Limits::min();
    }
    // The maximum rounds up to 2^63 as a double. That value no longer fits the integer, hence "at
    // least" and not "greater than".
    if (us >= static_cast<double>(Limits::max())) {
        return Limits::max();
    }
    return static_cast<std::int64_t>(us);
}

}  // namespace

StreamTypeStats::StreamTypeStats(std::string type, const StreamTypeStatsSettings& ini)
    : _type(std::move(type)), _ini(ini) {
    QUARVEL_ASSERT(ini.test_stream_fps_high >= 1);
    // Whole microseconds: 30 frames per second give 33333.
    _expected_pts_diff_us = 1000000 / ini.test_stream_fps_high;
}

void StreamTypeStats::update_with_new_frame(const std::string& camera_id,
                                            std::string_view stream_id, std::int64_t pts_us,
                                            double current_timestamp_s) {
    StreamRecord* stream = _streams.find(stream_id);
    if (stream == nullptr) {
        // The pointer holds only until the next insertion, so it is not kept beyond this call.
        stream = &_streams.insert(stream_id, StreamRecord{});
    }
    update_with_new_frame(*stream, camera_id, pts_us, current_timestamp_s);
}

void StreamTypeStats::update_with_new_frame(StreamRecord& stream, const std::string& camera_id,
                                            std::int64_t pts_us, double current_timestamp_s) {
    const std::int64_t timestamp_us = to_microseconds(current_timestamp_s);
    if (!stream.has_frames) {
        // The stream's first frame is its reference: no lag, no step.
        stream = StreamRecord{true, timestamp_us, pts_us, pts_us};
        return;
    }
    _update_max_lag(pts_us, timestamp_us, stream);
    _update_frame_drops(camera_id, pts_us, stream);
    // Comes last, because the drop check needs the previous PTS. It is also set after a bad step,
    // so the next frame is measured from this one.
    stream.last_pts_us = pts_us;
}

void StreamTypeStats::_update_max_lag(std::int64_t pts_us, std::int64_t timestamp_us,
                                      const StreamRecord& stream) {
    // How much more host time than stream time has passed since the stream's first frame.
    std::int64_t lag = saturating_sub(saturating_sub(timestamp_us, stream.first_timestamp_us),
                                      saturating_sub(pts_us, stream.first_pts_us));
    // With 2000000 us of host time and 1900000 us of stream time gone, the lag is 100000; a stream
    // ahead of the host clock gives a negative one. Both extremes start at 0, so the minimum never
    // rises above it and the maximum never falls below it.
    if (lag < _min_lag_us) {
        _min_lag_us = lag;
    }
    if (lag > _max_lag_us) {
        _max_lag_us = lag;
    }
}

void StreamTypeStats::_update_frame_drops(const std::string& camera_id, std::int64_t pts_us,
                                          const StreamRecord& stream) {
    std::int64_t step = saturating_sub(pts_us, stream.last_pts_us);
    std::int64_t deviation = saturating_abs(saturating_sub(step, _expected_pts_diff_us));
    // At 30 frames per second one missing frame makes the step 66666 and the deviation 33333, far
    // over the default 2000. A step counts once however many frames are missing, steps backwards
    // count too, and a deviation equal to the limit passes.
    if (deviation > _ini.max_allowed_pts_diff_deviation_us) {
        ++_frame_drops;
        log::write(fmt::format(
            "Detected frame-dropping situation(s) on {} stream from camera {}: diff {} us "
            "deviates from the expected {} us by {} us; PTS {} us.",
            _type, camera_id, step, _expected_pts_diff_us, deviation, pts_us));
    }
}

std::int64_t StreamTypeStats::worst_lag_us() const {
    // The two extremes may come from different streams: -5000 and 40000 give 45000.
    return saturating_sub(_max_lag_us, _min_lag_us);
}

}  // namespace quarvel
