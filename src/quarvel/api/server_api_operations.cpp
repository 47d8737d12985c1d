// The camera, storage, event and time requests of a run.

#include "quarvel/api/catch_http_errors.h"
#include "quarvel/api/json_reply.h"
#include "quarvel/api/server_api.h"
#include "quarvel/api/server_replies.h"
#include "quarvel/core/error_report.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"

namespace quarvel {
namespace {

constexpr const char* VIRTUAL_CAMERA_NAME = "FennickLive";
constexpr const char* VIRTUAL_CAMERA_TYPE_ID = "{f9c03047-72f1-4c04-a929-8538343b6642}";

// Non-ASCII characters as \u escapes; the member order as built.
std::string dump_request_json(const nlohmann::ordered_json& body) {
    return body.dump(-1, ' ', true);
}

// A recordedTimePeriods reply read by `parse`; an unusable one is logged with its trace and
// becomes ServerApiError.
template <typename Parse>
auto parse_recorded_periods_reply(const std::string& body, Parse parse) {
    // The handler takes in JSON errors as well as the runtime_error that a parser throws for an
    // error reported by the server. The exception is captured inside the handler, where it is
    // still current, and travels on as the cause.
    try {
        return parse(body);
    } catch (const std::exception&) {
        auto failure = std::current_exception();
        log::write_with_trace("Exception while parsing the response of /ec2/recordedTimePeriods:",
                              format_error_trace(failure));
        throw ServerApiError(
            "Unable to request recorded periods from the Server: Invalid response of "
            "/ec2/recordedTimePeriods.",
            failure);
    }
}

}  // namespace

HttpResponse ServerApi::post_json(std::string_view entry_point,
                                  const nlohmann::ordered_json& body) {
    // Authentication is left at its default, so each JSON post needs a session opened before it.
    auto request = _create_request_for_api_entry(entry_point);
    request.headers.emplace_back("Content-Type", "application/json");
    return post_request(request, dump_request_json(body));
}

std::vector<Camera> ServerApi::get_test_cameras_all() {
    return catch_http_errors([&] {
        // The `false` keeps cameras of any status. `this` is stored in each camera, so the client
        // must outlive the returned list.
        return _test_cameras_in_reply(
            get_request(_create_request_for_api_entry("ec2/getCamerasEx")).body, false, this);
    });
}

std::vector<Camera> ServerApi::get_test_cameras() {
    return catch_http_errors([&] {
        // Sends the same request as get_test_cameras_all; the choice by status is made here on the
        // reply, not by the server.
        return _test_cameras_in_reply(
            get_request(_create_request_for_api_entry("ec2/getCamerasEx")).body, true, this);
    });
}

std::optional<nlohmann::json> ServerApi::get_storage_spaces() {
    return catch_http_errors([&] {
        // The prefix is worked out first and may cost a version request. The asterisk is part of
        // the path as sent.
        return _storage_statuses_in_reply(
            get_request(_create_request_for_api_entry(_rest_api_path_prefix() +
                                                      "/servers/this/storages/*/status"))
                .body);
    });
}

std::optional<nlohmann::json> ServerApi::get_events(long long ts_from) {
    return catch_http_errors([&] {
        return _events_in_reply(get_request(_create_request_for_api_entry("api/getEvents?from=" +
                                                                          std::to_string(ts_from)))
                                    .body);
    });
}

std::optional<long long> ServerApi::get_time() {
    return catch_http_errors([&] {
        return _time_in_reply(get_request(_create_request_for_api_entry("api/getTime")).body);
    });
}

std::vector<Camera> ServerApi::add_cameras(const std::string& hostname, int count) {
    return catch_http_errors([&] {
        // The cameras are saved one request at a time. A failure on the third of five throws: the
        // list with the first two is lost to the caller, and nothing here removes them from the
        // server. A count of zero or less sends nothing and returns an empty list.
        std::vector<Camera> cameras;
        for (int i = 0; i < count; ++i) {
            // Numbering starts at 1 on every call, so a count of 3 uses the numbers 1, 2 and 3,
            // and a second call uses them again.
            std::string mac = virtual_camera_mac(i + 1);
            nlohmann::ordered_json camera;
            camera["status"] = "Online";
            camera["mac"] = mac;
            camera["physicalId"] = mac;
            camera["name"] = VIRTUAL_CAMERA_NAME;
            camera["model"] = VIRTUAL_CAMERA_NAME;
            camera["url"] = "tcp://" + hostname + ":4985/" + mac;
            camera["typeId"] = VIRTUAL_CAMERA_TYPE_ID;
            auto reply = parse_json_reply(post_json("ec2/saveCamera", camera).body);
            log::write("Server reply to ec2/saveCamera:\n" + reply.dump(4));
            // The id is the one that the server assigned, taken from the reply without its braces;
            // the name and MAC are those just sent.
            cameras.push_back({this, _saved_camera_id(reply), VIRTUAL_CAMERA_NAME, mac});
        }
        return cameras;
    });
}

bool ServerApi::remove_camera(const std::string& camera_id) {
    return catch_http_errors([&] {
        nlohmann::ordered_json body;
        body["id"] = camera_id;
        // The reply's body is not looked at. An error status throws inside post_json, so the
        // lambda returns nothing but true.
        post_json("ec2/removeResource", body);
        return true;
    });
}

std::vector<RecordedPeriod> ServerApi::get_recorded_periods(const std::string& camera_id) {
    return catch_http_errors([&] {
        // The request stays outside the parsing helper, so an HTTP failure is not reported as an
        // invalid recordedTimePeriods response.
        auto response = get_request(
            _create_request_for_api_entry("ec2/recordedTimePeriods?cameraId=" + camera_id));
        return parse_recorded_periods_reply(response.body, _recorded_periods);
    });
}

long long ServerApi::get_archive_start_time_ms(const std::string& camera_id) {
    return catch_http_errors([&] {
        auto response = get_request(
            _create_request_for_api_entry("ec2/recordedTimePeriods?cameraId=" + camera_id));
        // A camera with no recorded periods ends in ServerApiError here, because the parser throws
        // when it finds none; get_recorded_periods returns an empty list for the same reply.
        const long long start =
            parse_recorded_periods_reply(response.body, _earliest_recorded_start);
        log::write("Archive start time for camera " + camera_id + ": " + std::to_string(start) +
                   " ms.");
        return start;
    });
}

bool ServerApi::save_camera_user_attributes(const std::string& camera_id, bool schedule_enabled,
                                            const std::vector<CameraScheduleTask>& schedule_tasks) {
    return catch_http_errors([&] {
        nlohmann::ordered_json body;
        body["cameraId"] = camera_id;
        body["scheduleEnabled"] = schedule_enabled;
        // With the schedule off, the tasks are left out of the request even if the caller passed
        // some. With it on and no tasks, an empty array is sent.
        if (schedule_enabled) {
            auto tasks = nlohmann::ordered_json::array();
            for (const auto& task : schedule_tasks) {
                tasks.push_back(task.to_json());
            }
            body["scheduleTasks"] = std::move(tasks);
        }
        post_json("ec2/saveCameraUserAttributes", body);
        return true;
    });
}

}  // namespace quarvel
