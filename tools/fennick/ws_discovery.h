// WS-Discovery (the 2005/04 draft network cameras use): recognising a Probe for network video
// transmitters and writing the ProbeMatches of one camera. Pure functions; the responder does the
// socket work. Elements are matched by local name, whatever namespace prefixes a peer uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace fennick {

constexpr std::size_t MAX_DISCOVERY_DATAGRAM_BYTES = 65536;

struct Probe {
    std::string message_id;  // may be empty: then the reply carries no RelatesTo text
};

// Why a datagram gets no answer (counted and logged, rate-limited).
struct ProbeRefusal {
    std::string reason;
};

std::variant<Probe, ProbeRefusal> parse_probe(std::string_view datagram);

// One ProbeMatches datagram for camera `index` (from 1) served at `host`:4985.
std::string probe_matches(int index, std::string_view host, std::string_view relates_to,
                          std::string_view message_uuid);

// Escapes &, <, >, " and ' for XML text (a peer's MessageID is echoed back).
std::string xml_escaped(std::string_view text);

}  // namespace fennick
