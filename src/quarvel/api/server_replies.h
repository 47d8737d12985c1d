#pragma once
// The server's reply bodies read into what the run needs, apart from the requests that
// fetch them. Every body goes through parse_json_reply; the failures are those of
// json_reply.h unless a function says otherwise.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/api/camera.h"
#include "quarvel/api/recorded_period.h"
#include "quarvel/api/server_version.h"

namespace quarvel {

// The version of an "api/moduleInformation" reply.
ServerVersion _version_in_module_information(std::string_view body);

// The session token of a login reply.
std::string _token_in_login_reply(std::string_view body);

// A login reply as the log shows it: every copy of its token masked. A body that is no
// JSON, or has no token, stays as it is. Never throws for the body's content.
std::string _mask_token_in_reply(const std::string& body);

// The virtual cameras of an "ec2/getCamerasEx" reply, in reply order; with `live_only`
// only those whose status is "Online" or "Recording". Each points at `api`.
std::vector<Camera> _test_cameras_in_reply(std::string_view body, bool live_only, ServerApi* api);

// The storage status list; no value when the reply is not a list. ServerApiError when a
// storage has no "serverId".
std::optional<nlohmann::json> _storage_statuses_in_reply(const std::string& body);

// The events of an "api/getEvents" reply; no value when the server reports an error.
std::optional<nlohmann::json> _events_in_reply(std::string_view body);

// The server's clock of an "api/getTime" reply; no value when the server reports an error.
std::optional<long long> _time_in_reply(std::string_view body);

// The id, without its braces, of a parsed "ec2/saveCamera" reply.
std::string _saved_camera_id(const nlohmann::json& reply);

// The earliest start of an "ec2/recordedTimePeriods" reply, in ms since the epoch. Throws
// std::runtime_error when the server reports an error or there is no period.
long long _earliest_recorded_start(std::string_view body);

// The periods of an "ec2/recordedTimePeriods" reply, of every server in it, sorted by start.
// Throws std::runtime_error when the server reports an error or a period is malformed.
std::vector<RecordedPeriod> _recorded_periods(std::string_view body);

}  // namespace quarvel
