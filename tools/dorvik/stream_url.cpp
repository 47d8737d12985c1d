/*
 * Cuts an RTSP URL into scheme, host, port and query, and builds the URL of a track's requests.
 * The two jobs share only the rule that a query starts at the first '?'. The parser does not
 * return the path, so control_url works on full URL texts instead of on a StreamUrl.
 */
#include "dorvik/stream_url.h"

#include "common/numbers.h"

namespace dorvik {

namespace {

constexpr std::uint16_t RTSPS_PORT = 322;
constexpr std::uint16_t RTSP_PORT = 554;

bool _is_absolute(std::string_view url) {
    return url.starts_with("rtsp://") || url.starts_with("rtsps://");
}

std::string_view _without_query(std::string_view url) {
    return url.substr(0, url.find('?'));
}

}  // namespace

std::optional<StreamUrl> parse_stream_url(std::string_view url) {
    StreamUrl parsed;
    std::string_view rest;
    if (url.starts_with("rtsps://")) {
        rest = url.substr(8);
    } else if (url.starts_with("rtsp://")) {
        parsed.tls = false;
        rest = url.substr(7);
    } else {
        return std::nullopt;
    }
    const auto question = rest.find('?');
    if (question != std::string_view::npos) {
        parsed.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    const std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.find_first_of("@[] \t\r\n") != std::string_view::npos ||
        url.find_first_of(" \t\r\n") != std::string_view::npos) {
        return std::nullopt;
    }
    const auto colon = authority.find(':');
    parsed.host = std::string(authority.substr(0, colon));
    parsed.port = parsed.tls ? RTSPS_PORT : RTSP_PORT;
    if (colon != std::string_view::npos) {
        const auto port = toolkit::parse_whole_number(authority.substr(colon + 1), 1, 65535);
        if (!port) {
            return std::nullopt;
        }
        parsed.port = static_cast<std::uint16_t>(*port);
    }
    if (parsed.host.empty()) {
        return std::nullopt;
    }
    return parsed;
}

std::string control_url(std::string_view base, std::string_view control,
                        std::string_view request_url) {
    std::string url;
    if (_is_absolute(control)) {
        url = control;
    } else {
        url = _without_query(base.empty() ? request_url : base);
        if (!control.empty() && control != "*") {
            if (!url.ends_with('/')) {
                url += '/';
            }
            url += control;
        }
    }
    // A query that came with the control wins over the request URL's.
    const auto question = request_url.find('?');
    if (url.find('?') == std::string::npos && question != std::string_view::npos) {
        url += request_url.substr(question);
    }
    return url;
}

}  // namespace dorvik
