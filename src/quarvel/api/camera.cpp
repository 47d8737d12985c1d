/*
 * Formats the MAC of a virtual camera by its number, and turns recording on by sending a week's
 * schedule through the camera's ServerApi.
 */
#include "quarvel/api/camera.h"

#include <fmt/format.h>

#include <vector>

#include "quarvel/api/camera_schedule_task.h"
#include "quarvel/api/server_api.h"
#include "quarvel/core/platform_errors.h"

namespace quarvel {

std::string virtual_camera_mac(int number) {
    return fmt::format("92-61-00-00-00-{:02X}", number);
}

bool Camera::enable_recording(int high_stream_fps) const {
    // The pointer is null by default, so it must be set before this call.
    QUARVEL_ASSERT(api != nullptr);
    std::vector<CameraScheduleTask> tasks;
    // One entry per day, each from second 0 to 86400, leaves no gap in the week.
    for (int day = 1; day <= 7; ++day) {
        tasks.push_back(
            {0, 86400, day, static_cast<double>(high_stream_fps), "RT_Always", "normal"});
    }
    return api->save_camera_user_attributes(id, true, tasks);
}

}  // namespace quarvel
