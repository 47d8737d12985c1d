#pragma once
// The settings that loading hands to the subsystems, fixed for the rest of the run.
// Tool and media paths are already resolved against the program's directory; output files
// stay relative to the current directory.

#include <cstddef>
#include <string>

#include "quarvel/core/process_errors.h"

namespace quarvel {

struct BoxAccessSettings {
    std::string plink_bin;
    int box_command_timeout_s = 15;
    int box_get_file_content_timeout_s = 30;
    int plink_connection_timeout_s = 21;
    // What one box command may print through the SSH client; the tests of the cap give less.
    std::size_t box_command_output_cap_bytes = MAX_CAPTURED_OUTPUT_BYTES;
};

struct ServiceControlSettings {
    int box_service_start_command_timeout_s = 30;
    int box_service_stop_command_timeout_s = 135;
};

struct BoxPlatformSettings {
    int box_get_proc_meminfo_timeout_s = 10;
};

struct VirtualCameraToolSettings {
    std::string fennick_bin;
    std::string test_file_high_resolution;
    std::string test_file_low_resolution;
    std::string fennick_output_file;
    std::string fennick_frame_log_file;
    std::string fennick_extra_args;
    bool unloop_via_fennick = true;
    long long test_file_high_period_us = 10033334;
    long long test_file_low_period_us = 10000000;
    bool enable_secondary_stream = true;
};

struct StreamReaderToolSettings {
    std::string dorvik_bin;
    std::string dorvik_stderr_file;
};

struct HandedSettings {
    BoxAccessSettings box_access;
    ServiceControlSettings service_control;
    BoxPlatformSettings box_platform;
    VirtualCameraToolSettings virtual_camera_tool;
    StreamReaderToolSettings stream_reader_tool;
};

}  // namespace quarvel
