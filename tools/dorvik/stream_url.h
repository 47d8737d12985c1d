// An RTSP URL as the sessions use it: rtsps://HOST[:PORT]/PATH[?QUERY] over TLS (port 322 when
// none is given) or rtsp://... in the clear (port 554). Userinfo and IPv6 literals are not
// taken: the benchmark's URLs carry neither.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorvik {

struct StreamUrl {
    bool tls = true;
    std::string host;
    std::uint16_t port = 0;
    std::string query;  // without the '?'; empty when none
};

std::optional<StreamUrl> parse_stream_url(std::string_view url);

// The URL a SETUP goes to: the track's a=control resolved against the base (Content-Base, or
// the request URL), with the request URL's query string kept on it, so a server that needs its
// query parameters on every request gets them.
std::string control_url(std::string_view base, std::string_view control,
                        std::string_view request_url);

}  // namespace dorvik
