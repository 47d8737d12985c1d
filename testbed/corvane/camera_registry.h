// The cameras the server knows, with their recording schedules, kept in var/cameras.json. Cameras
// come from ec2/saveCamera and from discovery on the network (ws_discovery_prober.h).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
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
    // What found the camera on the network ("ws-discovery"; "" for a camera saved through the
    // API). Kept in the file, not shown by the API.
    std::string discovered_by;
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

    // Discovery: calls `change` on the camera of each physical id, adding an Offline camera (its id
    // following from the physical id) for a new one first. `change` returns whether it changed the
    // camera; the file is written once when anything changed.
    void discover(const std::vector<std::string>& physical_ids,
                  const std::function<bool(Camera&)>& change);

    // Calls `change` on every camera; writes the file once when any returned true. Returns how
    // many changed.
    std::size_t update_all(const std::function<bool(Camera&)>& change);

    // Counts the changes of the list, so that what is derived from it knows when to look again.
    std::uint64_t generation() const { return _generation; }

    // Called after every change made through the API (save, remove, user attributes).
    void on_api_change(std::function<void()> handler) { _on_api_change = std::move(handler); }

private:
    Camera* find_mutable(std::string_view id_or_physical_id);
    void save_file() const;

    std::filesystem::path _file;
    std::string _server_id;
    std::vector<Camera> _cameras;
    mutable std::uint64_t _generation = 0;
    std::function<void()> _on_api_change;
};

}  // namespace standin
