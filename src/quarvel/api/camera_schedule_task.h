#pragma once
// One entry of a camera's recording schedule.

#include <nlohmann/json.hpp>
#include <string>

namespace quarvel {

struct CameraScheduleTask {
    long long start_time = 0;  // seconds into the day
    long long end_time = 0;    // seconds into the day
    int day_of_week = 1;       // 1 to 7
    double fps = 0;
    std::string recording_type;
    std::string stream_quality;

    // The members startTime, endTime, dayOfWeek, fps, recordingType, streamQuality in this
    // order; a whole fps goes as an integer.
    nlohmann::ordered_json to_json() const;
};

}  // namespace quarvel
