#pragma once
// Getting the load test's virtual cameras onto the server (discovery or registration) and
// enabling continuous recording on each.

#include <vector>

#include "quarvel/api/camera.h"
#include "quarvel/api/server_api.h"
#include "quarvel/box/box_connection.h"
#include "quarvel/config/config_parser.h"
#include "quarvel/core/child_process.h"

namespace quarvel {

// Waits until the server lists at least `test_camera_count` virtual cameras as live in every
// poll over a window of `online_duration_s`, and returns the list of the last poll (it may
// hold more cameras than the count). Polls `poll_interval_s` apart while less than
// `timeout_s` has passed, so a timeout of 0 polls nothing. Throws FennickError when the
// tool's process ends meanwhile ("Virtual camera (fennick) process exited unexpectedly with
// code N") or the time runs out ("Timeout expired."), and the API's errors unchanged.
std::vector<Camera> wait_test_cameras_discovered(ServerApi& api, ChildProcess& test_camera_context,
                                                 long long test_camera_count, double timeout_s,
                                                 double online_duration_s,
                                                 double poll_interval_s = 1.0);

// The cameras of the load test, each with recording enabled; may hold more than the count.
// Throws FennickError (with the failure as its cause) when they cannot be obtained or
// recorded.
std::vector<Camera> _obtain_cameras(long long test_camera_count, ServerApi& api,
                                    const BoxConnection& box, ChildProcess& test_camera_context,
                                    const ConfigParser& ini, const ConfigParser& conf);

}  // namespace quarvel
