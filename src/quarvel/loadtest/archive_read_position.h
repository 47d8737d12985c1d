#pragma once
// Where the archive streams of a load test start reading.

#include <vector>

#include "quarvel/api/camera.h"
#include "quarvel/api/server_api.h"

namespace quarvel {

// `archive_reading_pos_s` after the start of the first camera's archive, in ms since the
// epoch; 0, without asking the server, when the load test reads no archive. Throws the API
// client's errors.
long long _archive_read_pos_ms_utc(ServerApi& api, const std::vector<Camera>& cameras,
                                   long long total_archive_stream_count,
                                   long long archive_reading_pos_s);

}  // namespace quarvel
