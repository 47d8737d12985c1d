// The schedule that makes a server stand-in camera record around the clock, as the benchmark
// enables it, for tests that drive the camera registry directly.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quarvel::testkit {

// ec2/saveCameraUserAttributes' body: every day, all day, "RT_Always".
inline nlohmann::json always_recording(const std::string& camera_id, bool enabled = true) {
    nlohmann::json tasks = nlohmann::json::array();
    for (int day = 1; day <= 7; ++day) {
        tasks.push_back({{"startTime", 0},
                         {"endTime", 86400},
                         {"dayOfWeek", day},
                         {"fps", 10},
                         {"recordingType", "RT_Always"}});
    }
    return {{"cameraId", camera_id}, {"scheduleEnabled", enabled}, {"scheduleTasks", tasks}};
}

}  // namespace quarvel::testkit
