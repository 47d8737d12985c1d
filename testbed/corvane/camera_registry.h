// The cameras the server knows, with their recording schedules, kept in var/cameras.json. Cameras
// come from ec2/saveCamera (and, later, from discovery of virtual cameras on the network).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

struct ScheduleTask {
    int start_time = 0;  // seconds into the day
    int end_time = 0;
    int day_of_week = 1;  // 1 = Monday ... 7 = Sunday
    double fps = 0;
    std::string recording_type;  // "RT_Always", "RT_Never", ...
    std::string stream_quality;
};

struct Camera {
    std::string id;  // braced
    std::string parent_id;
    std::string physical_id;
    std::string mac;
    std::string name;
    std::string model;
    std::string vendor;
    std::string url;
    std::string type_id;
    std::string status = "Offline";
    bool schedule_enabled = false;
    std::vector<ScheduleTask> schedule_tasks;
};

// True when the camera is online, its schedule is on and a task other than "RT_Never" covers the
// local time `when`.
bool records_at(const Camera& camera, std::time_t when);

// The camera as ec2/getCamerasEx and ec2/saveCamera show it; an online camera that records shows
// "Recording".
nlohmann::ordered_json camera_to_json(const Camera& camera, bool recording);

class CameraRegistry {
public:
    // Loads the file when present; throws std::runtime_error when it is malformed.
    CameraRegistry(std::filesystem::path file, std::string server_id);

    const std::vector<Camera>& cameras() const { return _cameras; }
    const Camera* find(std::string_view id_or_physical_id) const;

    // ec2/saveCamera: updates the camera of the body's "id" (or of its "physicalId") or adds a new
    // one, whose id follows from its physical id. Throws RequestError(400) on a malformed body.
    const Camera& save(const nlohmann::json& body);

    // ec2/removeResource. False when there is no such camera.
    bool remove(std::string_view id);

    // ec2/saveCameraUserAttributes. Throws RequestError(400) on a malformed body and (404) for an
    // unknown camera.
    void save_user_attributes(const nlohmann::json& body);

private:
    Camera* find_mutable(std::string_view id_or_physical_id);
    void save_file() const;

    std::filesystem::path _file;
    std::string _server_id;
    std::vector<Camera> _cameras;
};

}  // namespace standin
