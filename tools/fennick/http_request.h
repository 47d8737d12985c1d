// The stream requests of the cameras' HTTP port: "GET /MAC[?stream=0|1] HTTP/1.x" (or HEAD),
// headers read and ignored. A pure parser of the request head; the server does the I/O.
#pragma once

#include <cstddef>
#include <string_view>

namespace fennick {

// Limits of a request head: longer is a 400, and so is one not complete within the time.
constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 8192;
constexpr int REQUEST_HEAD_TIMEOUT_S = 5;

enum class StreamKind { primary = 0, secondary = 1 };

struct StreamRequest {
    enum class Outcome { incomplete, stream, error };
    Outcome outcome = Outcome::incomplete;
    int status = 0;  // with `error`: 400, 404 or 405
    bool head_only = false;
    int camera = 0;  // from 1
    StreamKind kind = StreamKind::primary;
};

// Judges what has arrived so far of a request head. `count` cameras exist; `has_secondary`
// tells whether ?stream=1 is served.
StreamRequest parse_stream_request(std::string_view received, int count, bool has_secondary);

}  // namespace fennick
