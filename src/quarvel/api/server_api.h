#pragma once
// The client of the server's HTTPS REST API: liveness, version, session, and the camera,
// storage, event and time requests of a run. Every request and reply is logged; a password
// or session token is never logged in the clear.
//
// Thread safety: each request has its own connection. After start_session the client's
// fields are only read, so the main thread and the box poller may send requests at once.

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/api/camera.h"
#include "quarvel/api/camera_schedule_task.h"
#include "quarvel/api/http_client.h"
#include "quarvel/api/recorded_period.h"
#include "quarvel/api/server_version.h"

namespace quarvel {

class ServerApi {
public:
    // The reply of a ping: its status and its body parsed as JSON.
    struct Response {
        long code = 0;
        nlohmann::json payload;
    };

    // Stores the address; nothing is sent.
    ServerApi(std::string ip, int port, HttpTimeouts timeouts = {});
    // Cameras point at their client, so it stays where it was made.
    ServerApi(const ServerApi&) = delete;
    ServerApi& operator=(const ServerApi&) = delete;

    const std::string& ip() const { return ip_; }
    int port() const { return port_; }
    // The token of the session opened by start_session; absent before it.
    const std::optional<std::string>& session_token() const { return session_token_; }

    // A request for "https://{ip}:{port}/{entry_point}" (the entry point may carry a query),
    // with the bearer token when `need_authentication`.
    HttpRequest _create_request_for_api_entry(std::string_view entry_point,
                                              bool need_authentication = true) const;

    // Send a request and return the 2xx reply. A final status outside 200-299 throws
    // HttpError (code, reason phrase, URL); no reply at all throws HttpTransportError.
    HttpResponse get_request(const HttpRequest& request) const;
    HttpResponse get_request(const std::string& url) const;
    HttpResponse post_request(const HttpRequest& request, std::string_view data) const;

    // Asked once from the server; a failed attempt stores nothing.
    ServerVersion server_version();
    // "rest/v1" for 5.0, "rest/v2" for every later version.
    std::string _rest_api_path_prefix();

    // No value for an HTTP error status, for a failure while connecting or sending, and for
    // a reply that did not come in time; a 2xx body that is not JSON throws.
    std::optional<Response> ping() const;

    void start_session(const std::string& user, const std::string& password);
    std::string get_new_session_token(const std::string& user, const std::string& password);

    // The virtual cameras (MAC beginning with "92-61") in reply order.
    std::vector<Camera> get_test_cameras_all();
    // Those of them whose status is "Online" or "Recording".
    std::vector<Camera> get_test_cameras();
    // The storage status list; no value when the reply is not a list.
    std::optional<nlohmann::json> get_storage_spaces();
    // The events since `ts_from` (ms since the epoch); no value when the server reports an
    // error.
    std::optional<nlohmann::json> get_events(long long ts_from);
    // The server's clock in ms since the epoch; no value when the server reports an error.
    std::optional<long long> get_time();
    std::vector<Camera> add_cameras(const std::string& hostname, int count);
    bool remove_camera(const std::string& camera_id);
    // The earliest start of the camera's recorded archive, in ms since the epoch.
    long long get_archive_start_time_ms(const std::string& camera_id);
    // Every recorded period of the camera, sorted by start.
    std::vector<RecordedPeriod> get_recorded_periods(const std::string& camera_id);
    bool save_camera_user_attributes(const std::string& camera_id, bool schedule_enabled,
                                     const std::vector<CameraScheduleTask>& schedule_tasks);

private:
    // How a request and its reply appear in the log (for the login's secrets).
    struct LogView {
        std::optional<std::string> data;                       // shown instead of the body
        std::function<std::string(const std::string&)> reply;  // the reply body as shown
    };

    HttpResponse post_logged(const HttpRequest& request, std::string_view data,
                             const LogView& view) const;
    HttpResponse finish(const HttpRequest& request, HttpClient::Reply reply,
                        const LogView& view) const;
    ServerVersion _get_server_version();
    HttpResponse post_json(std::string_view entry_point, const nlohmann::ordered_json& body);

    std::string ip_;
    int port_;
    HttpClient http_;
    std::optional<std::string> session_token_;
    std::mutex version_mutex_;
    std::optional<ServerVersion> server_version_;
};

}  // namespace quarvel
