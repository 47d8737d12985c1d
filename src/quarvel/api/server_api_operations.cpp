// The camera, storage, event and time requests of a run.

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "quarvel/api/byte_string_literal.h"
#include "quarvel/api/catch_http_errors.h"
#include "quarvel/api/json_reply.h"
#include "quarvel/api/server_api.h"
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

size_t utf8_sequence_length(unsigned char lead) {
    if (lead >= 0xf0) {
        return 4;
    }
    if (lead >= 0xe0) {
        return 3;
    }
    return lead >= 0xc0 ? 2 : 1;
}

// The text without its first and last characters, whatever they are (the braces of an id).
std::string without_first_and_last(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    size_t begin = std::min(text.size(), utf8_sequence_length(text.front()));
    size_t end = text.size() - 1;
    while (end > begin && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
        --end;
    }
    return end > begin ? text.substr(begin, end - begin) : std::string();
}

std::string strip_braces(const std::string& text) {
    size_t begin = text.find_first_not_of("{}");
    if (begin == std::string::npos) {
        return {};
    }
    size_t end = text.find_last_not_of("{}");
    return text.substr(begin, end - begin + 1);
}

bool is_virtual_camera(const nlohmann::json& camera) {
    return json_text_member(camera, "mac").starts_with(VIRTUAL_CAMERA_MAC_PREFIX);
}

bool is_live(const nlohmann::json& camera) {
    const auto& status = json_member(camera, "status");
    return status == "Online" || status == "Recording";
}

// A value as the reply gives it: text without quotes, anything else in JSON form.
std::string as_given(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

long long earliest_recorded_start(const std::string& body) {
    auto reply = parse_json_reply(body);
    const auto& error = json_member(reply, "error");
    const auto& error_string = json_member(reply, "errorString");
    if (json_integer(error) != 0) {
        throw std::runtime_error("API method reported error " + as_given(error) + ": " +
                                 as_given(error_string));
    }
    std::optional<long long> earliest;
    for (const auto& server : json_list(json_member(reply, "reply"), "servers")) {
        for (const auto& period : json_list(json_member(server, "periods"), "periods")) {
            long long start = json_integer(json_member(period, "startTimeMs"));
            earliest = std::min(earliest.value_or(start), start);
        }
    }
    if (!earliest) {
        throw std::runtime_error("No recorded periods returned.");
    }
    return *earliest;
}

}  // namespace

nlohmann::json ServerApi::get_json(std::string_view entry_point) {
    return parse_json_reply(get_request(_create_request_for_api_entry(entry_point)).body);
}

HttpResponse ServerApi::post_json(std::string_view entry_point,
                                  const nlohmann::ordered_json& body) {
    auto request = _create_request_for_api_entry(entry_point);
    request.headers.emplace_back("Content-Type", "application/json");
    return post_request(request, dump_request_json(body));
}

std::vector<Camera> ServerApi::get_test_cameras_all() {
    return catch_http_errors([&] {
        auto reply = get_json("ec2/getCamerasEx");
        std::vector<Camera> cameras;
        for (const auto& camera : json_list(reply, "cameras")) {
            if (is_virtual_camera(camera)) {
                cameras.push_back({this, without_first_and_last(json_text_member(camera, "id")),
                                   json_text_member(camera, "name"),
                                   json_text_member(camera, "mac")});
            }
        }
        return cameras;
    });
}

std::vector<Camera> ServerApi::get_test_cameras() {
    return catch_http_errors([&] {
        auto reply = get_json("ec2/getCamerasEx");
        std::vector<Camera> cameras;
        for (const auto& camera : json_list(reply, "cameras")) {
            // The status first: every camera object must carry one.
            if (is_live(camera) && is_virtual_camera(camera)) {
                cameras.push_back({this, without_first_and_last(json_text_member(camera, "id")),
                                   json_text_member(camera, "name"),
                                   json_text_member(camera, "mac")});
            }
        }
        return cameras;
    });
}

std::optional<nlohmann::json> ServerApi::get_storage_spaces() {
    return catch_http_errors([&]() -> std::optional<nlohmann::json> {
        auto response = get_request(_create_request_for_api_entry(
            _rest_api_path_prefix() + "/servers/this/storages/*/status"));
        auto reply = parse_json_reply(response.body);
        if (!reply.is_array()) {
            return std::nullopt;
        }
        for (const auto& storage : reply) {
            if (!storage.is_object() || !storage.contains("serverId")) {
                throw ServerApiError(
                    "Bad storage status reply: no 'serverId' field for some of the storages. "
                    "The server reply is " +
                    byte_string_literal(response.body));
            }
        }
        return reply;
    });
}

std::optional<nlohmann::json> ServerApi::get_events(long long ts_from) {
    return catch_http_errors([&]() -> std::optional<nlohmann::json> {
        auto reply = get_json("api/getEvents?from=" + std::to_string(ts_from));
        if (json_integer(json_member(reply, "error")) != 0) {
            return std::nullopt;
        }
        return json_list(json_member(reply, "reply"), "events");
    });
}

std::optional<long long> ServerApi::get_time() {
    return catch_http_errors([&]() -> std::optional<long long> {
        auto reply = get_json("api/getTime");
        if (json_integer(json_member(reply, "error")) != 0 || !reply.contains("reply")) {
            return std::nullopt;
        }
        return json_integer(json_member(reply["reply"], "vmsTime"));
    });
}

std::vector<Camera> ServerApi::add_cameras(const std::string& hostname, int count) {
    return catch_http_errors([&] {
        std::vector<Camera> cameras;
        for (int i = 0; i < count; ++i) {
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
            cameras.push_back(
                {this, strip_braces(json_text_member(reply, "id")), VIRTUAL_CAMERA_NAME, mac});
        }
        return cameras;
    });
}

bool ServerApi::remove_camera(const std::string& camera_id) {
    return catch_http_errors([&] {
        nlohmann::ordered_json body;
        body["id"] = camera_id;
        post_json("ec2/removeResource", body);
        return true;
    });
}

long long ServerApi::get_archive_start_time_ms(const std::string& camera_id) {
    return catch_http_errors([&] {
        auto response = get_request(
            _create_request_for_api_entry("ec2/recordedTimePeriods?cameraId=" + camera_id));
        long long start = 0;
        try {
            start = earliest_recorded_start(response.body);
        } catch (const std::exception&) {
            auto failure = std::current_exception();
            log::write_with_trace(
                "Exception while parsing the response of /ec2/recordedTimePeriods:",
                format_error_trace(failure));
            throw ServerApiError(
                "Unable to request recorded periods from the Server: Invalid response of "
                "/ec2/recordedTimePeriods.",
                failure);
        }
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
