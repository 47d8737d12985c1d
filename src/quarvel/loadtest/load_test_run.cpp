/*
 * Carries out one load test from the RAM check to the verdict. _run_load_test opens and closes the
 * run record around run_load_test_steps, which starts the virtual cameras, waits for the archives
 * and starts the stream reader; stream_and_measure then opens the streams, measures, checks
 * recordings and concludes. Figures gathered along the way go into the shared LoadTestRunState,
 * where the driver finds them for the sizing. A failure in these steps travels as an exception to
 * _run_load_test, which records it and throws it on.
 */
#include "quarvel/loadtest/load_test_run.h"

#include <fmt/format.h>

#include "quarvel/core/errors.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/log.h"
#include "quarvel/core/progress_line.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/report.h"
#include "quarvel/inspection/time_diff.h"
#include "quarvel/load/stream_reader_runner.h"
#include "quarvel/load/test_camera_runner.h"
#include "quarvel/loadtest/archive_read_position.h"
#include "quarvel/loadtest/box_ram_check.h"
#include "quarvel/loadtest/camera_acquisition.h"
#include "quarvel/loadtest/load_test_conclusion.h"
#include "quarvel/loadtest/load_test_plan.h"
#include "quarvel/loadtest/load_test_statistics.h"
#include "quarvel/loadtest/recording_check.h"
#include "quarvel/loadtest/storage_free_space.h"
#include "quarvel/loadtest/stream_opening.h"
#include "quarvel/results/results_json.h"
#include "quarvel/results/run_record.h"

namespace quarvel {
namespace {

void report_heading(const LoadTestLabel& label, const StreamCounts& counts,
                    const LoadTestSettings& settings) {
    report(fmt::format(
        "\nLoad test #{}: {} virtual camera(s), {} live stream(s), {} archive stream(s)...",
        label.test_number, label.test_camera_count, counts.live, counts.archive));
    log::write(fmt::format("Starting {} virtual camera(s)...", label.test_camera_count));
    if (!settings.camera_tool.enable_secondary_stream) {
        report("INI: Secondary stream is disabled.");
    }
    if (!settings.camera_tool.fennick_output_file.empty()) {
        report("INI: Going to log fennick output to " +
               quoted(settings.camera_tool.fennick_output_file));
    }
}

// The configured interface wins; without one the box connection's local address is used, and an
// empty string when that is unknown too.
std::string camera_tool_local_ip(const LoadTestEnvironment& environment) {
    const std::string& interface = environment.settings.fennick_local_interface;
    return interface.empty() ? environment.box.local_ip.value_or(std::string()) : interface;
}

StreamReaderRequest stream_reader_request(const LoadTestEnvironment& environment,
                                          const std::vector<Camera>& cameras,
                                          const StreamCounts& counts,
                                          long long archive_read_pos_ms_utc) {
    StreamReaderRequest request;
    for (const Camera& camera : cameras) {
        request.camera_ids.push_back(camera.id);
    }
    request.total_live_stream_count = counts.live;
    request.total_archive_stream_count = counts.archive;
    request.user = environment.settings.vms_user;
    request.password = environment.settings.vms_password;
    request.box_ip = environment.box.ip.value_or(std::string());
    request.vms_port = environment.vms_port;
    request.archive_read_pos_ms_utc = archive_read_pos_ms_utc;
    request.session_token = environment.api.session_token();
    return request;
}

MeasurementContext measurement_context(const LoadTestEnvironment& environment,
                                       const LoadTestLabel& label, const LoadTestRunState& state) {
    const LoadTestSettings& settings = environment.settings;
    // The start time that _conclude_load_test reads, streaming_test_started_at_s, is not filled in
    // here: the context goes through _run_measurement first, so that call must stay between the
    // two.
    MeasurementContext context;
    context.label = label;
    context.streaming_test_duration_minutes = settings.streaming_test_duration_minutes;
    context.swapped_initially_kilobytes = state.swapped_initially_kilobytes;
    context.thresholds = settings.thresholds;
    context.stream_stats = settings.stream_stats;
    return context;
}

// The measured span of the server's clock: from the server time read when the measurement
// began, for as long as it lasted on the host's clock.
std::optional<std::pair<long long, long long>> recording_check_span_ms(
    const std::optional<MeasurementStartClock>& clock_before) {
    // Either the start clock of the measurement or the server time in it can be absent, and
    // without a server time the span has no anchor on the server's clock.
    if (!clock_before || !clock_before->box_time.vms_time_ms) {
        return std::nullopt;
    }
    // Both readings are the host's, so a box clock that is off does not distort the length: 62.5 s
    // gives 62500 ms. The span runs to this call, not just to the end of the measurement.
    const auto lasted_ms =
        static_cast<long long>((host_wall_clock_s() - clock_before->host_time_s) * 1000);
    return _measured_span_ms(*clock_before->box_time.vms_time_ms, lasted_ms);
}

// Gaps in the cameras' recordings over the measurement: issues with --verify-recording,
// otherwise only reported.
void check_recordings(const LoadTestEnvironment& environment, const std::vector<Camera>& cameras,
                      const std::optional<MeasurementStartClock>& clock_before,
                      MeasurementResult& measurement) {
    auto span = recording_check_span_ms(clock_before);
    if (!span) {
        log::write("Recording check skipped: the server's time at the start is unknown.");
        return;
    }
    std::vector<std::string> camera_ids;
    for (const Camera& camera : cameras) {
        camera_ids.push_back(camera.id);
    }
    auto periods_of = [&environment](const std::string& camera_id) {
        return environment.api.get_recorded_periods(camera_id);
    };
    for (const CameraRecordingGaps& camera :
         _find_recording_gaps(periods_of, camera_ids, span->first, span->second)) {
        const std::string message = recording_gap_message(camera);
        // Adding to measurement.issues makes _conclude_load_test fail the load test, so this check
        // has to run before it.
        if (environment.settings.verify_recording) {
            measurement.issues.push_back(std::make_exception_ptr(QuarvelIssue(message)));
        } else {
            report("    " + message);
        }
    }
}

// Opening, measuring and concluding, on a running stream reader.
void stream_and_measure(const LoadTestEnvironment& environment, const LoadTestLabel& label,
                        const std::vector<Camera>& cameras, StreamReaderRunning& reader,
                        LoadTestRunState& state, LoadTestFigures& figures,
                        double recording_started_s) {
    const LoadTestSettings& settings = environment.settings;
    // Reads the standard output of the stream reader, so `frames` must not outlive `reader`, which
    // the caller owns.
    DorvikFrameSource frames =
        _dorvik_frames(reader.stdout_fd(), settings.frame_source.output_file_path,
                       settings.frame_source.max_time_between_valid_lines_s);
    double timestamp_s =
        _open_streams(reader.process(), frames, reader.streams(), settings.stream_ready_timeout_s);
    SampleFeedFactory start_poller = [&environment] {
        return std::make_unique<BoxPollerFeed>(
            environment.api, environment.box, environment.box_platform.cpu_count,
            environment.settings.reporting_period_s, environment.settings.read_host_cpu_times);
    };
    MeasurementContext context = measurement_context(environment, label, state);
    MeasurementResult measurement =
        _run_measurement(reader.process(), frames, reader.streams(), start_poller, environment.api,
                         context, timestamp_s, state.clock_before);
    // With verification on, an error of the check itself also ends the load test; with only the
    // extended measurements on, it is logged.
    if (settings.verify_recording) {
        check_recordings(environment, cameras, state.clock_before, measurement);
    } else if (settings.extended_measurements) {
        // Only informative here: a failed check must not change the verdict.
        try {
            check_recordings(environment, cameras, state.clock_before, measurement);
        } catch (const std::exception& error) {
            log::write(std::string("Recording check failed: ") + error.what());
        }
    }
    if (settings.extended_measurements) {
        figures.storage_free_after_bytes = _writable_storage_free_bytes(environment.api);
    }
    // With extended measurements, free storage is read just before the clock at both ends, here
    // and ahead of the archive wait, so the change in free bytes and the seconds cover nearly the
    // same span.
    figures.recording_seconds = host_wall_clock_s() - recording_started_s;
    figures.cpu_usage_average = _average_cpu_usage(measurement.track);
    // Stored before the conclusion, whose callback fills in ram_free_after_bytes on this copy. A
    // load test that then fails still leaves its figures here until the next one measured replaces
    // them.
    state.figures = figures;
    _conclude_load_test(measurement, context, [&environment, &state] {
        // If this read throws, ram_free_after_bytes keeps its earlier value; on a hang the
        // callback is not called at all.
        long long ram_free_bytes = environment.box_platform.obtain_ram_free_bytes();
        state.figures->ram_free_after_bytes = ram_free_bytes;
        return ram_free_bytes;
    });
}

}  // namespace

namespace {

void run_load_test_steps(const LoadTestEnvironment& environment, const LoadTestLabel& label,
                         LoadTestRunState& state) {
    const LoadTestSettings& settings = environment.settings;
    const long long count = label.test_camera_count;
    LoadTestFigures figures;
    figures.test_number = label.test_number;
    figures.camera_count = count;
    // Read before this load test starts its cameras, so the value is free of their load and a
    // count the box has no RAM for is turned down early.
    figures.ram_free_before_bytes =
        _obtain_and_check_box_ram_free_bytes(environment.box_platform, environment.ini, count);
    StreamCounts counts = _stream_counts(settings.live_streams_per_camera_ratio,
                                         settings.archive_streams_per_camera_ratio, count);
    // The record begun by _run_load_test, or null when there is none; filling it now keeps these
    // values even if a later step throws.
    if (LoadTestRecord* record = run_record::current_load_test()) {
        record->ram_free_before_bytes = figures.ram_free_before_bytes;
        record->live_stream_count = counts.live;
        record->archive_stream_count = counts.archive;
    }
    report_heading(label, counts, settings);
    // Declared before the reader, so the reader is terminated first.
    TestCameraRunning camera_tool =
        test_camera_running(settings.camera_tool, camera_tool_local_ip(environment),
                            settings.test_stream_fps_high, settings.test_stream_fps_low, count);
    report(fmt::format("    Started {} virtual camera(s).", count));
    std::vector<Camera> cameras =
        _obtain_cameras(count, environment.api, environment.box, camera_tool.process(),
                        environment.ini, environment.conf);
    // The cameras record from here on: the start of the archive write rate's span.
    if (settings.extended_measurements) {
        figures.storage_free_before_bytes = _writable_storage_free_bytes(environment.api);
    }
    // Taken before the archive wait, so recording_seconds includes the wait as well as the
    // streaming; a later start would make the archive write rate look too high.
    const double recording_started_s = host_wall_clock_s();
    report(fmt::format("    Waiting for the archives to be ready for streaming ({} s)...",
                       settings.sleep_before_checking_archive_s));
    sleep_with_progress(static_cast<double>(settings.sleep_before_checking_archive_s),
                        "    Waiting for the archives");
    // Asked for only after the wait, when the cameras have had time to record something to read
    // back.
    long long archive_read_pos_ms_utc = _archive_read_pos_ms_utc(
        environment.api, cameras, counts.archive, settings.archive_reading_pos_s);
    report("    Streaming test...");
    StreamReaderRunning reader = stream_reader_running(
        settings.stream_reader,
        stream_reader_request(environment, cameras, counts, archive_read_pos_ms_utc));
    stream_and_measure(environment, label, cameras, reader, state, figures, recording_started_s);
}

}  // namespace

void _run_load_test(const LoadTestEnvironment& environment, const LoadTestLabel& label,
                    LoadTestRunState& state) {
    // Begins the record that run_load_test_steps and the conclusion fill through
    // current_load_test(). Success, failure and interruption each close it below.
    run_record::begin_load_test(label.test_number, label.test_camera_count);
    try {
        run_load_test_steps(environment, label, state);
    } catch (const Interrupted&) {
        // This handler has to precede the catch-all, which would record an interruption as a
        // failed load test.
        run_record::end_load_test(LoadTestStatus::interrupted);
        throw;
    } catch (...) {
        run_record::end_load_test(LoadTestStatus::failed, {issue_record(std::current_exception())});
        // A capacity search goes on after a failed step.
        run_record::write_outputs();
        // Rethrows the original exception, so run_step can still tell an issue or a RAM shortage
        // from other errors.
        throw;
    }
    // Outside the try block, so an error while closing the record or writing the outputs does not
    // turn a passed load test into a failed one.
    run_record::end_load_test(LoadTestStatus::passed);
    run_record::write_outputs();
}

}  // namespace quarvel
