// The WS-Discovery messages of camera discovery: the Probe the server multicasts, and the
// ProbeMatches that cameras answer with. Elements are matched by local name, whatever their
// namespace prefix.
#pragma once

#include "camera_url.h"

#include <string>
#include <string_view>
#include <vector>

namespace standin {

inline constexpr std::size_t MAX_DISCOVERY_DATAGRAM = 64 * 1024;

// A Probe for network video transmitters; `message_uuid` without "urn:uuid:".
std::string make_probe(std::string_view message_uuid);

struct ProbeMatchesReply {
    std::vector<CameraEndpoint> cameras;  // from the XAddrs of each valid ProbeMatch
    std::string problem;                  // why (part of) the datagram was refused; "" when none
};

// Reads a ProbeMatches datagram. A datagram over MAX_DISCOVERY_DATAGRAM, without a ProbeMatch, or
// whose ProbeMatch has no "http://IPv4:4985/MAC" among its XAddrs is refused (a `problem`); the
// valid matches of a datagram are kept even when another is refused.
ProbeMatchesReply parse_probe_matches(std::string_view datagram);

}  // namespace standin
