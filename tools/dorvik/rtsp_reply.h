// RTSP replies as they arrive on a session's connection, between interleaved media frames:
// parsed from the front of the receive buffer, bounded in head and body size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvik {

constexpr std::size_t MAX_REPLY_HEAD_BYTES = 16 * 1024;
constexpr std::size_t MAX_REPLY_BODY_BYTES = 64 * 1024;

struct RtspReply {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive), or nullopt.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct ReplyParse {
    enum class Outcome { incomplete, complete, malformed };
    Outcome outcome = Outcome::incomplete;
    RtspReply reply;       // complete
    std::size_t used = 0;  // complete: bytes of head and body taken from the input
    std::string error;     // malformed: why
};

// Parses the reply at the start of `input` ("RTSP/1.0 200 OK\r\n..." with a Content-Length
// body); bare line feeds are taken as line ends too.
ReplyParse parse_rtsp_reply(std::string_view input);

}  // namespace dorvik
