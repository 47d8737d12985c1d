/*
 * Turns one schedule entry into JSON; the ordered type keeps the members in the order of the
 * assignments below.
 */
#include "quarvel/api/camera_schedule_task.h"

#include <cmath>

namespace quarvel {

nlohmann::ordered_json CameraScheduleTask::to_json() const {
    nlohmann::ordered_json task;
    task["startTime"] = start_time;
    task["endTime"] = end_time;
    task["dayOfWeek"] = day_of_week;
    // 15.0 goes as 15 and 7.5 stays 7.5. The bound keeps the cast within long long and turns
    // infinity away.
    if (std::trunc(fps) == fps && std::abs(fps) < 1e15) {
        task["fps"] = static_cast<long long>(fps);
    } else {
        task["fps"] = fps;
    }
    task["recordingType"] = recording_type;
    task["streamQuality"] = stream_quality;
    return task;
}

}  // namespace quarvel
