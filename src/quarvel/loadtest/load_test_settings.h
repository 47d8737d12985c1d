#pragma once
// Everything the load tests read from the two configurations, typed once at the start.

#include <string>
#include <vector>

#include "quarvel/config/config_parser.h"
#include "quarvel/config/settings.h"
#include "quarvel/core/host_cpu_times.h"
#include "quarvel/load/dorvik_frame_source.h"
#include "quarvel/load/stream_reader_runner.h"
#include "quarvel/load/stream_type_stats.h"
#include "quarvel/load/test_camera_runner.h"
#include "quarvel/loadtest/sample_evaluation.h"

namespace quarvel {

struct LoadTestSettings {
    std::vector<long long> virtual_camera_counts{4};
    double live_streams_per_camera_ratio = 1.0;
    double archive_streams_per_camera_ratio = 0.2;
    std::string fennick_local_interface;  // empty: the host's address towards the box
    long long test_stream_fps_high = 30;
    long long test_stream_fps_low = 7;
    long long sleep_before_checking_archive_s = 100;
    long long archive_reading_pos_s = 15;
    long long stream_ready_timeout_s = 25;
    long long streaming_test_duration_minutes = 240;
    long long reporting_period_s = 60;
    std::string vms_user;
    std::string vms_password;
    SampleThresholds thresholds;
    StreamTypeStatsSettings stream_stats;
    FrameSourceSettings frame_source;
    TestCameraRunnerSettings camera_tool;
    StreamReaderRunnerSettings stream_reader;
    // With --verify-recording, a gap in a camera's recording is an issue of the load test;
    // without, it is only reported.
    bool verify_recording = false;
    // Without it, a gap only goes to the log, so that a plain run's console stays as it was.
    bool announce_recording_gaps = false;
    // The pause between the last measurement and the final read of the server's clock.
    double box_clock_pause_s = 5;
    // Where the box poller reads the host's own CPU times, for the warning that the host was
    // saturated: the host's /proc/stat (tests give a fake).
    HostCpuTimesReader read_host_cpu_times = quarvel::read_host_cpu_times;
};

LoadTestSettings _load_test_settings(const ConfigParser& conf, const ConfigParser& ini,
                                     const HandedSettings& handed);

}  // namespace quarvel
