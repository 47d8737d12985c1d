/*
 * Gathers the load test parameters from three sources into one typed value: test shape, timeouts
 * and thresholds from `ini`, the login from `conf`, and tool paths and test files from the handed
 * settings. The result is built field by field and returned by value, so later code reads plain
 * members and not configuration keys. One frame rate read from `ini` is stored twice, which makes
 * the order of the assignments matter.
 */
#include "quarvel/loadtest/load_test_settings.h"

namespace quarvel {
namespace {

// Copies member by member because source and target are separate types. A member added to both
// needs its own line here, or the runner silently keeps its default.
TestCameraRunnerSettings camera_tool_settings(const VirtualCameraToolSettings& tool) {
    TestCameraRunnerSettings settings;
    settings.fennick_bin = tool.fennick_bin;
    settings.test_file_high_resolution = tool.test_file_high_resolution;
    settings.test_file_low_resolution = tool.test_file_low_resolution;
    settings.test_file_high_period_us = tool.test_file_high_period_us;
    settings.test_file_low_period_us = tool.test_file_low_period_us;
    settings.enable_secondary_stream = tool.enable_secondary_stream;
    settings.unloop_via_fennick = tool.unloop_via_fennick;
    settings.fennick_frame_log_file = tool.fennick_frame_log_file;
    settings.fennick_extra_args = tool.fennick_extra_args;
    settings.fennick_output_file = tool.fennick_output_file;
    return settings;
}

}  // namespace

// What is assigned here comes from the parsers or the handed settings and replaces the header's
// default, such as the 4 cameras or the 240 minutes. Members not assigned, such as
// `verify_recording` and `box_clock_pause_s`, leave with their defaults (false and 5 s).
LoadTestSettings _load_test_settings(const ConfigParser& conf, const ConfigParser& ini,
                                     const HandedSettings& handed) {
    LoadTestSettings settings;
    settings.virtual_camera_counts = ini.int_list("virtualCameraCount");
    settings.live_streams_per_camera_ratio = ini.number("liveStreamsPerCameraRatio");
    settings.archive_streams_per_camera_ratio = ini.number("archiveStreamsPerCameraRatio");
    settings.fennick_local_interface = ini.str("fennickLocalInterface");
    settings.test_stream_fps_high = ini.integer("testStreamFpsHigh");
    settings.test_stream_fps_low = ini.integer("testStreamFpsLow");
    settings.sleep_before_checking_archive_s = ini.integer("sleepBeforeCheckingArchiveSeconds");
    settings.archive_reading_pos_s = ini.integer("archiveReadingPosS");
    settings.stream_ready_timeout_s = ini.integer("streamReadyTimeoutS");
    settings.streaming_test_duration_minutes = ini.integer("streamingTestDurationMinutes");
    settings.reporting_period_s = ini.integer("reportingPeriodSeconds");
    settings.vms_user = conf.str("vmsUser");
    settings.vms_password = conf.str("vmsPassword");
    settings.thresholds.cpu_usage_threshold = ini.number("cpuUsageThreshold");
    settings.thresholds.enable_swap_threshold = ini.flag("enableSwapThreshold");
    settings.thresholds.swap_threshold_kilobytes = ini.integer("swapThresholdKilobytes");
    settings.thresholds.max_allowed_frame_drops = ini.integer("maxAllowedFrameDrops");
    settings.thresholds.worst_allowed_stream_lag_us = ini.integer("worstAllowedStreamLagUs");
    // Copied from the member filled above, so it must stay below that read: moved up, it would
    // pass on the header's default of 30 whatever `ini` says.
    settings.stream_stats.test_stream_fps_high = settings.test_stream_fps_high;
    settings.stream_stats.max_allowed_pts_diff_deviation_us =
        ini.integer("maxAllowedPtsDiffDeviationUs");
    settings.frame_source.output_file_path = ini.str("dorvikLinesOutputFile");
    settings.frame_source.max_time_between_valid_lines_s =
        ini.integer("dorvikMaxTimeBetweenValidLinesS");
    settings.camera_tool = camera_tool_settings(handed.virtual_camera_tool);
    settings.stream_reader.dorvik_bin = handed.stream_reader_tool.dorvik_bin;
    settings.stream_reader.dorvik_stderr_file = handed.stream_reader_tool.dorvik_stderr_file;
    return settings;
}

}  // namespace quarvel
