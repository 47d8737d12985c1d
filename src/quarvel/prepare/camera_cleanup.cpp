/*
 * Asks the server for its test cameras and removes them one by one, stopping at the first removal
 * that fails.
 */
#include "quarvel/prepare/camera_cleanup.h"

#include "quarvel/core/errors.h"
#include "quarvel/core/report.h"

namespace quarvel {

void _remove_cameras(ServerApi& api) {
    std::vector<Camera> cameras = api.get_test_cameras_all();
    if (cameras.empty()) {
        return;
    }
    report("Unregistering all virtual cameras from Server...");
    for (const Camera& camera : cameras) {
        try {
            api.remove_camera(camera.id);
        } catch (const QuarvelError&) {
            // Cameras before this one have already been removed; the caught error is kept as the
            // cause.
            throw QuarvelError("Unable to unregister virtual cameras.", std::current_exception());
        }
    }
    report("All virtual cameras unregistered.");
}

}  // namespace quarvel
