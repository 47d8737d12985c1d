// What an RTSP request URL asks for: "rtsps://HOST:PORT/{cameraId}?stream=0|1&pos=MS", also with
// the track's control part "/trackID=0" after the path or after the query, and with a trailing
// slash (the Content-Base form). quarvel_stream_id and unknown query keys are ignored.
#pragma once

#include "archive_writer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace standin {

struct StreamRequest {
    std::string camera;  // as in the URL, without braces
    StreamKind kind = StreamKind::primary;
    std::optional<std::int64_t> pos_ms;  // archive from there; none: live
    bool has_query = false;              // stream or pos given in this URL
};

// No value for a URL this server cannot serve: no camera in the path, a bad escape, a stream
// other than 0 or 1, a pos that is not a number of ms.
std::optional<StreamRequest> parse_stream_url(std::string_view url);

// The URL without its query and without a control part, ending in "/": the Content-Base of a
// DESCRIBE reply.
std::string content_base(std::string_view url);

}  // namespace standin
