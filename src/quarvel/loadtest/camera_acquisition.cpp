/*
 * Obtains the load test's cameras and then turns on recording for each. Depending on
 * addCamerasManually, they are either registered directly or awaited in a polling loop that wants
 * the list to stay long enough for a while. Recording starts only once the whole list is in hand.
 * A standard exception in either stage is wrapped in a FennickError that keeps it as the cause.
 */
#include "quarvel/loadtest/camera_acquisition.h"

#include <chrono>
#include <optional>
#include <string>

#include "quarvel/core/clock.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/numbers.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/progress_line.h"
#include "quarvel/core/report.h"

namespace quarvel {
namespace {

// The cameras must stay listed this long before they count as live.
constexpr double ONLINE_DURATION_S = 3;

double seconds_since(SteadyTime start) {
    return std::chrono::duration<double>(steady_now() - start).count();
}

std::vector<Camera> get_cameras_on_server(long long test_camera_count, ServerApi& api,
                                          const BoxConnection& box,
                                          ChildProcess& test_camera_context,
                                          const ConfigParser& ini) {
    // Registration returns its cameras directly; the discovery timeout and the online window apply
    // only to the other path.
    if (ini.flag("addCamerasManually")) {
        // The server reaches the tool on the host at the address the box sees for us.
        QUARVEL_ASSERT(box.local_ip.has_value());
        return api.add_cameras(*box.local_ip, static_cast<int>(test_camera_count));
    }
    return wait_test_cameras_discovered(
        api, test_camera_context, test_camera_count,
        static_cast<double>(ini.integer("cameraDiscoveryTimeoutSeconds")), ONLINE_DURATION_S);
}

}  // namespace

std::vector<Camera> wait_test_cameras_discovered(ServerApi& api, ChildProcess& test_camera_context,
                                                 long long test_camera_count, double timeout_s,
                                                 double online_duration_s, double poll_interval_s) {
    // Elapsed times on the monotonic clock, so that a clock adjustment neither cuts the wait
    // short nor stretches it.
    const auto start = steady_now();
    // When all cameras were first listed, while they stay listed.
    bool detected = false;
    // Meaningful only while `detected` is true.
    SteadyTime detected_at{};
    ProgressLine progress("    Waiting for the cameras");
    // The time is tested only here, so a poll begun just before the deadline may still return the
    // cameras after it.
    while (seconds_since(start) < timeout_s) {
        progress.update(timeout_s - seconds_since(start));
        // Asked before the server in each round, so a tool that has ended is reported at the next
        // poll instead of after the full timeout.
        if (auto exit_code = test_camera_context.poll()) {
            throw FennickError("Virtual camera (fennick) process exited unexpectedly with code " +
                               std::to_string(*exit_code));
        }
        auto cameras = api.get_test_cameras();
        if (static_cast<long long>(cameras.size()) >= test_camera_count) {
            // The first full list only starts the window, so success takes at least two polls.
            // With a 3 s window and polls 1 s apart, a list first full at 2 s is returned at about
            // 5 s, provided the polls between were full too.
            if (!detected) {
                detected = true;
                detected_at = steady_now();
            } else if (seconds_since(detected_at) >= online_duration_s) {
                return cameras;
            }
        } else {
            // A single short list cancels the window; the next full one starts it from zero.
            detected = false;
        }
        interruptible_sleep(poll_interval_s);
    }
    throw FennickError("Timeout expired.");
}

std::vector<Camera> _obtain_cameras(long long test_camera_count, ServerApi& api,
                                    const BoxConnection& box, ChildProcess& test_camera_context,
                                    const ConfigParser& ini, const ConfigParser& /*conf*/) {
    report("    Waiting for virtual camera discovery and going live (timeout is " +
           format_number(ini.integer("cameraDiscoveryTimeoutSeconds")) + " s)...");
    std::vector<Camera> cameras;
    try {
        // The specific reason, such as "Timeout expired.", survives as the cause of the error
        // thrown below.
        cameras = get_cameras_on_server(test_camera_count, api, box, test_camera_context, ini);
    } catch (const std::exception&) {
        // Interrupted is no std::exception and leaves unwrapped.
        throw FennickError("Not all virtual cameras were discovered or went live.",
                           std::current_exception());
    }
    report("    All virtual cameras discovered and went live.");

    // Read outside both try blocks, so an error from this setting would leave unwrapped.
    const int high_stream_fps = static_cast<int>(ini.integer("testStreamFpsHigh"));
    try {
        // The first failure ends the loop and leaves recording enabled on the cameras before it.
        for (const auto& camera : cameras) {
            camera.enable_recording(high_stream_fps);
            report("    Recording on camera " + camera.id + " enabled.");
        }
    } catch (const std::exception&) {
        throw FennickError("Can't enable recording on virtual cameras.", std::current_exception());
    }
    report("    Recording enabled on all virtual cameras.");
    return cameras;
}

}  // namespace quarvel
