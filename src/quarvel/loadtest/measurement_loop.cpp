/*
 * Pulls frames from the stream reader and box samples from a poller in one loop, and decides when
 * the measurement ends. Each frame updates the statistics of its stream; when a sample is ready,
 * it is evaluated together with the figures gathered so far. _run_measurement() prepares the start
 * time, the poller and the clock reading, then hands over to _measure_streams(). Poller failures
 * and exceeded thresholds are collected in the result and end the loop normally, while the
 * reader's end and frame errors leave as exceptions, without a result.
 */
#include "quarvel/loadtest/measurement_loop.h"

#include <fmt/format.h>

#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/progress_line.h"
#include "quarvel/core/report.h"
#include "quarvel/core/scope_exit.h"
#include "quarvel/inspection/time_diff.h"
#include "quarvel/load/flat_string_map.h"
#include "quarvel/loadtest/reader_end_watch.h"
#include "quarvel/loadtest/sample_record.h"
#include "quarvel/results/run_record.h"

namespace quarvel {
namespace {

// The statistics of both types, and every planned stream with its type's statistics and its
// record in them: one lookup per frame finds all a frame needs.
class MeasuredStreams {
public:
    // The type is resolved once here: anything that is not live counts as archive. The camera id
    // is kept as a pointer into `streams`, so the entries of that map must stay in place while
    // this object is used.
    MeasuredStreams(const StreamsMap& streams, const StreamTypeStatsSettings& settings)
        : live_("live", settings), archive_("archive", settings) {
        for (const auto& [stream_id, info] : streams) {
            streams_.insert(
                stream_id,
                {info.type == StreamType::live ? &live_ : &archive_, &info.camera_id, {}});
        }
    }
    // A copy's streams would still point at the `live_` and `archive_` of the object copied from.
    MeasuredStreams(const MeasuredStreams&) = delete;
    MeasuredStreams& operator=(const MeasuredStreams&) = delete;

    // Throws KeyError for a stream that is not planned.
    void add_frame(std::string_view stream_id, std::int64_t pts_us, double received_at_s) {
        Stream* stream = streams_.find(stream_id);
        if (!stream) {
            throw KeyError(std::string(stream_id));
        }
        stream->stats->update_with_new_frame(stream->record, *stream->camera_id, pts_us,
                                             received_at_s);
    }

    StreamFigures figures() const {
        return {{live_.frame_drops(), live_.worst_lag_us()},
                {archive_.frame_drops(), archive_.worst_lag_us()}};
    }

private:
    struct Stream {
        StreamTypeStats* stats;
        const std::string* camera_id;  // in the streams map, which outlives the measurement
        StreamTypeStats::StreamRecord record;
    };

    StreamTypeStats live_;
    StreamTypeStats archive_;
    FlatStringMap<Stream> streams_;
};

void take_poller_issues(const SampleFeed& poller, std::vector<std::exception_ptr>& issues) {
    auto poller_issues = poller.get_issues();
    // The poller ends only when stopped or failed, and nobody stopped it yet: an end without
    // an issue would pass a measurement cut short as a success.
    QUARVEL_ASSERT(!poller_issues.empty());
    issues.insert(issues.end(), poller_issues.begin(), poller_issues.end());
}

std::string streaming_test_line(const LoadTestLabel& label, const char* outcome) {
    return fmt::format("    Streaming test #{} with {} virtual camera(s) {}", label.test_number,
                       label.test_camera_count, outcome);
}

[[noreturn]] void fail_reader_ended() {
    throw DorvikError("Streaming unexpectedly ended.");
}

}  // namespace

MeasurementResult _measure_streams(ChildProcess& reader, DorvikFrameSource& frames,
                                   const StreamsMap& streams, SampleFeed& poller,
                                   const MeasurementContext& context, double timestamp_s) {
    MeasuredStreams stats(streams, context.stream_stats);
    MeasurementResult result;
    result.timestamp_s = timestamp_s;
    const double duration_s = static_cast<double>(context.streaming_test_duration_minutes) * 60;
    // The reader's end is seen within a period while frames flow; when its output ends, in a
    // frame request that found that end without waiting for it, the process is asked at once,
    // as a look before every frame would have found it already ended.
    ReaderEndWatch reader_end([&reader] { return reader.poll().has_value(); });
    frames.set_output_end_check([&reader_end] {
        if (reader_end.ended()) {
            fail_reader_ended();
        }
    });
    // The callback refers to the local `reader_end`, while `frames` belongs to the caller and
    // lives on; without this, a later frame request could call into a destroyed object. Declared
    // after `reader_end`, so it runs before that is destroyed.
    ScopeExit forget_check([&frames] { frames.set_output_end_check(nullptr); });
    ReaderEndWatch::Clock::time_point latest_read{};
    ProgressLine progress("    Streaming test");
    for (;;) {
        if (reader_end.ended_by(latest_read)) {
            fail_reader_ended();
        }
        // Checked on each turn, since a dead poller brings no new samples, and without samples the
        // loop would never reach the duration check.
        if (!poller.is_alive()) {
            take_poller_issues(poller, result.issues);
            break;
        }
        DorvikFrame frame = frames.next();
        result.timestamp_s = frame.received_at_s;
        latest_read = frame.received_at_steady;
        stats.add_frame(frame.stream_id, frame.pts_us, result.timestamp_s);
        progress.update(duration_s - (result.timestamp_s - context.streaming_test_started_at_s));
        std::optional<BoxSample> sample = poller.get_results();
        if (!sample) {
            continue;
        }
        // The poller's own failure, delivered as a sample: the issues are fetched from the poller
        // and the marker itself is not evaluated.
        if (sample->is_failure_marker()) {
            take_poller_issues(poller, result.issues);
            break;
        }
        const double elapsed_s = host_wall_clock_s() - context.streaming_test_started_at_s;
        const StreamFigures figures = stats.figures();
        SampleEvaluation evaluation =
            _evaluate_sample(*sample, result.track, figures, elapsed_s,
                             context.swapped_initially_kilobytes, context.thresholds);
        // Recorded before the exits below, so the baseline and the sample that ends the
        // measurement are in the record too.
        if (LoadTestRecord* record = run_record::current_load_test()) {
            record->samples.push_back(_sample_record(*sample, result.track, evaluation, figures,
                                                     elapsed_s,
                                                     context.swapped_initially_kilobytes));
        }
        // Skips the duration check as well, so even a very short test needs a second sample to
        // finish.
        if (!evaluation.progress_line) {
            continue;  // the baseline
        }
        report(*evaluation.progress_line);
        if (evaluation.host_warning) {
            report(*evaluation.host_warning);
        }
        result.issues.insert(result.issues.end(), evaluation.issues.begin(),
                             evaluation.issues.end());
        // Issues come before the duration: a sample that is both late and over a threshold aborts
        // the test instead of finishing it.
        if (!result.issues.empty()) {
            report(streaming_test_line(context.label, "aborted because of issues."));
            break;
        }
        // Strictly greater, and by the latest frame's receipt time: 240 minutes give 14400 s, so
        // at 14400 the loop goes on and at 14401 it ends.
        if (result.timestamp_s - context.streaming_test_started_at_s > duration_s) {
            report(streaming_test_line(context.label, "finished."));
            break;
        }
    }
    // Taken afresh, since the loop may have been left after frames that no sample's figures
    // include.
    result.figures = stats.figures();
    return result;
}

MeasurementResult _run_measurement(ChildProcess& reader, DorvikFrameSource& frames,
                                   const StreamsMap& streams, const SampleFeedFactory& start_poller,
                                   ServerApi& api, MeasurementContext& context, double timestamp_s,
                                   std::optional<MeasurementStartClock>& clock_before) {
    // The duration counts from here, so starting the poller and asking the server for its time use
    // up part of it.
    context.streaming_test_started_at_s = host_wall_clock_s();
    std::unique_ptr<SampleFeed> poller = start_poller();
    // Declared after `poller`, so it runs while the poller still exists.
    ScopeExit stop_poller([&] { poller->please_stop(); });
    BoxTime box_time = _get_box_time_ms(api);
    // The host clock is read once the answer is in, and the pair is stored before the loop, so it
    // is kept even when the loop throws.
    clock_before = MeasurementStartClock{box_time, host_wall_clock_s()};
    if (LoadTestRecord* record = run_record::current_load_test()) {
        record->measurement_started_at_s = context.streaming_test_started_at_s;
        record->vms_time_before_test_ms = box_time.vms_time_ms;
        record->vms_time_request_duration_s = box_time.request_duration_s;
    }
    return _measure_streams(reader, frames, streams, *poller, context, timestamp_s);
}

}  // namespace quarvel
