/*
 * Holds the camera list in memory and mirrors it to one JSON file, which the constructor loads.
 * Changes are made in place in the vector, then save_file() rewrites the whole file and raises the
 * generation count. The API calls (save, remove, save_user_attributes) next run the registered
 * handler, while discover() and update_all() do not. Request bodies pass through the small parsing
 * helpers, which throw RequestError with status 400 on a wrong kind of value; stored schedule
 * tasks go through the same parser.
 */
#include "camera_registry.h"

#include "ids.h"
#include "json_file.h"
#include "request_error.h"

#include <algorithm>
#include <set>

namespace standin {
namespace {

// Checked when a client saves a camera; a status loaded from the file is taken as it stands.
const std::set<std::string>& known_statuses() {
    static const std::set<std::string> statuses = {"Offline",   "Unauthorized", "Online",
                                                   "Recording", "NotDefined",   "Incompatible"};
    return statuses;
}

// An absent or null key leaves the field as it was, which is what lets a client send just the
// values it wants changed. An empty text does overwrite.
void take_text(const nlohmann::json& body, const char* key, std::string& field) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        return;
    }
    if (!it->is_string()) {
        throw RequestError(400, std::string("\"") + key + "\" must be a text");
    }
    field = it->get<std::string>();
}

int take_int(const nlohmann::json& task, const char* key, int low, int high) {
    const auto it = task.find(key);
    if (it == task.end() || !it->is_number_integer()) {
        throw RequestError(400, std::string("schedule task needs an integer \"") + key + "\"");
    }
    // Read as 64 bits so that the range check sees the real value: cut to an int first, 4294967297
    // would become 1 and pass as a valid day.
    const auto value = it->get<std::int64_t>();
    if (value < low || value > high) {
        throw RequestError(400, std::string("schedule task \"") + key + "\" out of range");
    }
    return static_cast<int>(value);
}

ScheduleTask parse_task(const nlohmann::json& json) {
    if (!json.is_object()) {
        throw RequestError(400, "a schedule task must be an object");
    }
    ScheduleTask task;
    // Seconds into the day. 86400 is allowed because the end is exclusive, so a task up to
    // midnight ends there.
    task.start_time = take_int(json, "startTime", 0, 86400);
    task.end_time = take_int(json, "endTime", 0, 86400);
    task.day_of_week = take_int(json, "dayOfWeek", 1, 7);
    // A task cannot cross midnight: 22:00 to 02:00 is 79200 to 7200 and is refused. It takes two
    // tasks on neighbouring days.
    if (task.start_time >= task.end_time) {
        throw RequestError(400, "schedule task ends before it starts");
    }
    const auto fps = json.find("fps");
    if (fps == json.end() || !fps->is_number() || fps->get<double>() < 0) {
        throw RequestError(400, "schedule task needs a number \"fps\"");
    }
    task.fps = fps->get<double>();
    take_text(json, "recordingType", task.recording_type);
    take_text(json, "streamQuality", task.stream_quality);
    if (task.recording_type.empty()) {
        throw RequestError(400, "schedule task needs \"recordingType\"");
    }
    return task;
}

nlohmann::ordered_json task_to_json(const ScheduleTask& task) {
    nlohmann::ordered_json json;
    json["startTime"] = task.start_time;
    json["endTime"] = task.end_time;
    json["dayOfWeek"] = task.day_of_week;
    // Whole frame rates stay integers, as the client sent them.
    if (task.fps == static_cast<double>(static_cast<std::int64_t>(task.fps))) {
        json["fps"] = static_cast<std::int64_t>(task.fps);
    } else {
        json["fps"] = task.fps;
    }
    json["recordingType"] = task.recording_type;
    json["streamQuality"] = task.stream_quality;
    return json;
}

// The id alone is required, and at() throws without it. Other missing keys get defaults, but a key
// of the wrong kind still throws and ends the load.
Camera camera_from_file(const nlohmann::ordered_json& json) {
    Camera camera;
    camera.id = json.at("id").get<std::string>();
    camera.parent_id = json.value("parentId", "");
    camera.physical_id = json.value("physicalId", "");
    camera.mac = json.value("mac", "");
    camera.name = json.value("name", "");
    camera.model = json.value("model", "");
    camera.vendor = json.value("vendor", "");
    camera.url = json.value("url", "");
    camera.type_id = json.value("typeId", "");
    camera.status = json.value("status", "Offline");
    camera.discovered_by = json.value("discoveredBy", "");
    camera.schedule_enabled = json.value("scheduleEnabled", false);
    for (const auto& task : json.value("scheduleTasks", nlohmann::ordered_json::array())) {
        camera.schedule_tasks.push_back(parse_task(task));
    }
    return camera;
}

}  // namespace

bool records_at(const Camera& camera, std::time_t when) {
    if (!camera.schedule_enabled || (camera.status != "Online" && camera.status != "Recording")) {
        return false;
    }
    std::tm local{};
    localtime_r(&when, &local);
    // tm_wday counts from Sunday as 0, while the tasks use 1 for Monday to 7 for Sunday, so just
    // Sunday needs mapping.
    const int day = local.tm_wday == 0 ? 7 : local.tm_wday;
    const int second = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    return std::any_of(camera.schedule_tasks.begin(), camera.schedule_tasks.end(),
                       [&](const ScheduleTask& task) {
                           // The start is included and the end is not, so tasks 0 to 3600 and 3600
                           // to 7200 meet without overlapping: second 3600 belongs to the second
                           // one.
                           return task.day_of_week == day && task.start_time <= second &&
                                  second < task.end_time && task.recording_type != "RT_Never";
                       });
}

nlohmann::ordered_json camera_to_json(const Camera& camera, bool recording) {
    nlohmann::ordered_json json;
    json["id"] = camera.id;
    json["parentId"] = camera.parent_id;
    json["name"] = camera.name;
    json["url"] = camera.url;
    json["typeId"] = camera.type_id;
    json["mac"] = camera.mac;
    json["physicalId"] = camera.physical_id;
    json["model"] = camera.model;
    json["vendor"] = camera.vendor;
    // "Recording" is derived for display and not written back to the camera. A camera in another
    // status keeps it even when `recording` is true.
    json["status"] = recording && camera.status == "Online" ? "Recording" : camera.status;
    json["scheduleEnabled"] = camera.schedule_enabled;
    json["scheduleTasks"] = nlohmann::ordered_json::array();
    for (const auto& task : camera.schedule_tasks) {
        json["scheduleTasks"].push_back(task_to_json(task));
    }
    return json;
}

CameraRegistry::CameraRegistry(std::filesystem::path file, std::string server_id)
    : _file(std::move(file)), _server_id(std::move(server_id)) {
    const auto json = read_json_file(_file);
    // No stored data means an empty list, not an error.
    if (!json) {
        return;
    }
    try {
        for (const auto& entry : json->at("cameras")) {
            _cameras.push_back(camera_from_file(entry));
        }
    } catch (const std::exception& e) {
        throw std::runtime_error("bad camera file " + _file.string() + ": " + e.what());
    }
}

Camera* CameraRegistry::find_mutable(std::string_view id_or_physical_id) {
    // A camera loaded without a physical id has an empty one, and an empty key would match it.
    if (id_or_physical_id.empty()) {
        return nullptr;
    }
    for (auto& camera : _cameras) {
        // The first match in list order wins. Physical ids must be equal character for character,
        // while ids are compared by same_id().
        if (same_id(camera.id, id_or_physical_id) || camera.physical_id == id_or_physical_id) {
            return &camera;
        }
    }
    return nullptr;
}

const Camera* CameraRegistry::find(std::string_view id_or_physical_id) const {
    return const_cast<CameraRegistry*>(this)->find_mutable(id_or_physical_id);
}

const Camera& CameraRegistry::save(const nlohmann::json& body) {
    if (!body.is_object()) {
        throw RequestError(400, "the camera must be a JSON object");
    }
    Camera update;
    take_text(body, "id", update.id);
    take_text(body, "physicalId", update.physical_id);
    take_text(body, "mac", update.mac);
    // The MAC stands in for a missing physical id, both for finding the camera and for deriving a
    // new id.
    if (update.physical_id.empty()) {
        update.physical_id = update.mac;
    }

    // The id is tried first and the physical id is the fallback, so a client that does not know
    // the id still updates the existing camera instead of adding a second one.
    Camera* camera = find_mutable(update.id);
    if (!camera && !update.physical_id.empty()) {
        camera = find_mutable(update.physical_id);
    }
    if (!camera && update.physical_id.empty()) {
        throw RequestError(400, "a new camera needs \"physicalId\" or \"mac\"");
    }
    Camera fresh;
    if (!camera) {
        // Without an id from the client, the id is derived as in discover(), so a camera gets the
        // same id whichever way it is first added.
        fresh.id = update.id.empty() ? braced_id_from_name(update.physical_id)
                                     : "{" + strip_braces(update.id) + "}";
        fresh.parent_id = _server_id;
        camera = &fresh;
    }
    // Empty here means the body named neither a physical id nor a MAC; the stored value is then
    // kept.
    if (!update.physical_id.empty()) {
        camera->physical_id = update.physical_id;
    }
    take_text(body, "mac", camera->mac);
    take_text(body, "name", camera->name);
    take_text(body, "model", camera->model);
    take_text(body, "vendor", camera->vendor);
    take_text(body, "url", camera->url);
    take_text(body, "typeId", camera->type_id);
    take_text(body, "parentId", camera->parent_id);
    // Goes through a local copy so that an unknown status is refused before it reaches the camera.
    std::string status = camera->status;
    take_text(body, "status", status);
    if (!known_statuses().contains(status)) {
        throw RequestError(400, "unknown camera status");
    }
    camera->status = status;
    // Copied before the move below, which may empty fresh.id.
    const std::string saved_id = camera->id;
    if (camera == &fresh) {
        _cameras.push_back(std::move(fresh));
    }
    save_file();
    if (_on_api_change) {
        _on_api_change();
    }
    // Looked up again because `camera` may still point at the local `fresh`, whose contents have
    // moved into the list.
    return *find(saved_id);
}

// Matches the id alone, unlike find(), so a physical id removes nothing.
bool CameraRegistry::remove(std::string_view id) {
    const auto it = std::find_if(_cameras.begin(), _cameras.end(),
                                 [&](const Camera& camera) { return same_id(camera.id, id); });
    if (it == _cameras.end()) {
        return false;
    }
    _cameras.erase(it);
    save_file();
    if (_on_api_change) {
        _on_api_change();
    }
    return true;
}

void CameraRegistry::save_user_attributes(const nlohmann::json& body) {
    if (!body.is_object()) {
        throw RequestError(400, "the attributes must be a JSON object");
    }
    std::string camera_id;
    take_text(body, "cameraId", camera_id);
    if (camera_id.empty()) {
        throw RequestError(400, "\"cameraId\" is required");
    }
    // Both values are parsed in full before the camera is touched, so one bad task leaves the old
    // schedule whole. The optionals tell an absent key, which changes nothing, from an empty task
    // list, which clears the schedule.
    std::optional<bool> enabled;
    if (const auto it = body.find("scheduleEnabled"); it != body.end()) {
        if (!it->is_boolean()) {
            throw RequestError(400, "\"scheduleEnabled\" must be true or false");
        }
        enabled = it->get<bool>();
    }
    std::optional<std::vector<ScheduleTask>> tasks;
    if (const auto it = body.find("scheduleTasks"); it != body.end()) {
        if (!it->is_array()) {
            throw RequestError(400, "\"scheduleTasks\" must be a list");
        }
        tasks.emplace();
        for (const auto& task : *it) {
            tasks->push_back(parse_task(task));
        }
    }
    Camera* camera = find_mutable(camera_id);
    if (!camera) {
        throw RequestError(404, "no camera " + camera_id);
    }
    if (enabled) {
        camera->schedule_enabled = *enabled;
    }
    if (tasks) {
        camera->schedule_tasks = std::move(*tasks);
    }
    save_file();
    if (_on_api_change) {
        _on_api_change();
    }
}

void CameraRegistry::discover(const std::vector<std::string>& physical_ids,
                              const std::function<bool(Camera&)>& change) {
    bool changed = false;
    for (const auto& physical_id : physical_ids) {
        Camera* camera = find_mutable(physical_id);
        if (!camera) {
            Camera fresh;
            fresh.id = braced_id_from_name(physical_id);
            fresh.parent_id = _server_id;
            fresh.physical_id = physical_id;
            _cameras.push_back(std::move(fresh));
            // Taken after push_back(), which may move the whole vector. The pointer is used in
            // this turn alone, as the next addition may move it again. A physical id repeated in
            // the input finds the camera added here.
            camera = &_cameras.back();
            changed = true;
        }
        // change() stands on the left of || so that it runs even when `changed` is already true.
        changed = change(*camera) || changed;
    }
    if (changed) {
        save_file();
    }
}

std::size_t CameraRegistry::update_all(const std::function<bool(Camera&)>& change) {
    std::size_t changed = 0;
    for (auto& camera : _cameras) {
        if (change(camera)) {
            ++changed;
        }
    }
    if (changed > 0) {
        save_file();
    }
    return changed;
}

void CameraRegistry::save_file() const {
    // Raised before the write, so code that compares generations looks again even if the write
    // throws. The counter is mutable because this method is const.
    ++_generation;
    nlohmann::ordered_json cameras = nlohmann::ordered_json::array();
    for (const auto& camera : _cameras) {
        // Passing false keeps the derived "Recording" out of the file, where it would come back as
        // a stored status.
        cameras.push_back(camera_to_json(camera, false));
        // camera_to_json() leaves this key out because the API does not show it, so it is added
        // for the file alone.
        if (!camera.discovered_by.empty()) {
            cameras.back()["discoveredBy"] = camera.discovered_by;
        }
    }
    write_json_file(_file, {{"cameras", cameras}});
}

}  // namespace standin
