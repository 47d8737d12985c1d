/*
 * Decides whether a received datagram is a Probe that a network video transmitter should answer,
 * and builds the answer's XML for one camera. Parsing is a text scan for the few elements needed,
 * not a full XML parse: each lookup starts again from the beginning of the datagram, so the order
 * of elements does not matter. The message id taken from the Probe is meant to come back as
 * relates_to, which is escaped on the way out.
 */
#include "fennick/ws_discovery.h"

#include <optional>

#include "fennick/camera_ids.h"

namespace fennick {

namespace {

constexpr std::string_view PROBE_ACTION = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe";
constexpr std::string_view TRANSMITTER_TYPE = "NetworkVideoTransmitter";
// A longer id refuses the whole Probe instead of being cut, since a shortened id would no longer
// match the one the peer sent.
constexpr std::size_t MAX_MESSAGE_ID_BYTES = 256;

// "dn:NetworkVideoTransmitter" gives "NetworkVideoTransmitter"; a name without a colon is returned
// whole.
std::string_view _local_name(std::string_view qname) {
    const auto colon = qname.rfind(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

std::string_view _trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    // Cannot be npos, because a non-blank character was found above. For " ab " first is 1 and
    // last is 2, so the length is 2.
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The text between the first start tag with local name `name` and the next '<' after it
// (the element's leading text, enough for these simple-content elements). One linear pass.
std::optional<std::string_view> _element_text(std::string_view xml, std::string_view name) {
    // nullopt means that the element is absent, an empty view that it is there without text;
    // parse_probe relies on the difference. The view points into `xml` and is valid only as long
    // as that text.
    std::size_t at = 0;
    while ((at = xml.find('<', at)) != std::string_view::npos) {
        const auto close = xml.find('>', at);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view tag = xml.substr(at + 1, close - at - 1);
        at = close + 1;
        if (tag.empty() || tag.front() == '/' || tag.front() == '?' || tag.front() == '!') {
            continue;
        }
        const bool empty_element = tag.back() == '/';
        // The slash is among the delimiters so that the tag text "d:Types/" yields the name
        // "d:Types". Without a delimiter name_end is npos and the whole tag is the name.
        const auto name_end = tag.find_first_of(" \t\r\n/");
        if (_local_name(tag.substr(0, name_end)) != name) {
            continue;
        }
        if (empty_element) {
            return std::string_view{};
        }
        const auto text_end = xml.find('<', at);
        return xml.substr(at, text_end == std::string_view::npos ? xml.size() - at : text_end - at);
    }
    return std::nullopt;
}

// Types is a list of names separated by white space, and one match is enough. For "a:Device
// dn:NetworkVideoTransmitter" the first round drops "a:Device", the second skips the blank and
// matches.
bool _names_transmitter(std::string_view types) {
    while (!types.empty()) {
        const auto start = types.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos) {
            return false;
        }
        types.remove_prefix(start);
        const auto end = types.find_first_of(" \t\r\n");
        if (_local_name(types.substr(0, end)) == TRANSMITTER_TYPE) {
            return true;
        }
        types.remove_prefix(end == std::string_view::npos ? types.size() : end);
    }
    return false;
}

}  // namespace

std::variant<Probe, ProbeRefusal> parse_probe(std::string_view datagram) {
    // Exactly 65536 bytes still pass; 65537 are refused before any scanning.
    if (datagram.size() > MAX_DISCOVERY_DATAGRAM_BYTES) {
        return ProbeRefusal{"over 64 KiB"};
    }
    const auto action = _element_text(datagram, "Action");
    // The whole text must be equal, so the ProbeMatches action of other answers, which only begins
    // the same way, is refused.
    if (!action || _trimmed(*action) != PROBE_ACTION) {
        return ProbeRefusal{"no Probe action"};
    }
    // Only presence counts: a Probe element without content gives an empty view, which still
    // passes.
    if (!_element_text(datagram, "Probe")) {
        return ProbeRefusal{"no Probe element"};
    }
    const auto types = _element_text(datagram, "Types");
    // A Probe with missing or blank Types asks for any kind of device, so it is accepted; only a
    // list that names other types alone is refused.
    if (types && !_trimmed(*types).empty() && !_names_transmitter(*types)) {
        return ProbeRefusal{"Types without NetworkVideoTransmitter"};
    }
    Probe probe;
    // A missing MessageID is no reason to refuse; message_id then stays empty.
    if (const auto id = _element_text(datagram, "MessageID")) {
        const auto text = _trimmed(*id);
        if (text.size() > MAX_MESSAGE_ID_BYTES) {
            return ProbeRefusal{"MessageID too long"};
        }
        probe.message_id = std::string(text);
    }
    return probe;
}

std::string xml_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Each input character is handled once, so the ampersands written here are not escaped again.
    // "a&b" grows from 3 to 7 characters.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Only relates_to is escaped. The host and the uuid go in as they are, so the caller must pass
// text without XML special characters, the host without a port and the uuid without the
// "urn:uuid:" prefix.
std::string probe_matches(int index, std::string_view host, std::string_view relates_to,
                          std::string_view message_uuid) {
    const std::string mac = camera_mac(index);
    std::string xml;
    // Room to avoid regrowing the string, not a limit on its length.
    xml.reserve(1400);
    xml += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml +=
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
        " xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
        " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
        " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n";
    xml += "<s:Header><a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches";
    xml += "</a:Action>\n<a:MessageID>urn:uuid:";
    xml += message_uuid;
    xml += "</a:MessageID><a:RelatesTo>";
    xml += xml_escaped(relates_to);
    xml += "</a:RelatesTo>\n";
    xml += "<a:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:To>";
    xml += "</s:Header>\n<s:Body><d:ProbeMatches><d:ProbeMatch>\n";
    xml += "<a:EndpointReference><a:Address>";
    xml += camera_endpoint_uuid(index);
    xml += "</a:Address></a:EndpointReference>\n";
    xml += "<d:Types>dn:NetworkVideoTransmitter</d:Types>\n";
    xml += "<d:Scopes>onvif://www.onvif.org/type/video_encoder";
    xml += " onvif://www.onvif.org/name/FennickLive onvif://www.onvif.org/hardware/FennickLive";
    // The same mac stands in the scopes and as the path of the service address, so both name the
    // same camera.
    xml += " onvif://www.onvif.org/mac/";
    xml += mac;
    xml += "</d:Scopes>\n<d:XAddrs>http://";
    xml += host;
    xml += ":4985/";
    xml += mac;
    xml += "</d:XAddrs>\n<d:MetadataVersion>1</d:MetadataVersion>\n";
    xml += "</d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>\n";
    return xml;
}

}  // namespace fennick
