#pragma once
// The measuring phase of a load test: every frame feeds the stream statistics, every new
// box sample gives a progress line and a check of the thresholds.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quarvel/api/server_api.h"
#include "quarvel/core/child_process.h"
#include "quarvel/load/dorvik_frame_source.h"
#include "quarvel/load/stream_type_stats.h"
#include "quarvel/load/streams_map.h"
#include "quarvel/loadtest/box_clock_comparison.h"
#include "quarvel/loadtest/sample_evaluation.h"
#include "quarvel/loadtest/sample_feed.h"

namespace quarvel {

// Which load test the lines speak of.
struct LoadTestLabel {
    int test_number = 1;
    long long test_camera_count = 0;
};

struct MeasurementContext {
    LoadTestLabel label;
    double streaming_test_started_at_s = 0;  // wall clock
    long long streaming_test_duration_minutes = 240;
    std::optional<long long> swapped_initially_kilobytes;
    SampleThresholds thresholds;
    StreamTypeStatsSettings stream_stats;
};

struct MeasurementResult {
    SampleTrack track;
    StreamFigures figures;                   // at the end of the measurement
    std::vector<std::exception_ptr> issues;  // in the order found
    double timestamp_s = 0;                  // receipt time of the latest frame
};

// Runs the loop until the poller fails, a sample exceeds a threshold, or the first sample
// evaluated after the duration. `timestamp_s` is the receipt time of the last frame read
// before. Throws DorvikError when the reader ends, KeyError for a frame of an unplanned
// stream, AssertionError when a period's CPU usage cannot be computed, and the frame
// source's errors. Does not stop `poller`.
MeasurementResult _measure_streams(ChildProcess& reader, DorvikFrameSource& frames,
                                   const StreamsMap& streams, SampleFeed& poller,
                                   const MeasurementContext& context, double timestamp_s);

using SampleFeedFactory = std::function<std::unique_ptr<SampleFeed>()>;

// The whole phase: notes its start, starts the poller, reads the server's clock into
// `clock_before`, runs the loop and asks the poller to stop on every way out, without
// waiting for it. Fills `context.streaming_test_started_at_s`.
MeasurementResult _run_measurement(ChildProcess& reader, DorvikFrameSource& frames,
                                   const StreamsMap& streams, const SampleFeedFactory& start_poller,
                                   ServerApi& api, MeasurementContext& context, double timestamp_s,
                                   std::optional<MeasurementStartClock>& clock_before);

}  // namespace quarvel
