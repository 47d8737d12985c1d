/*
 * Builds the Probe text and pulls camera endpoints out of ProbeMatches replies by scanning for
 * tags, without an XML parser. parse_probe_matches() steps through the ProbeMatch elements with
 * find_element(), searches each one's content for XAddrs, and lets camera_of_xaddrs() pick an
 * address. The elements found are views into the datagram, which must stay alive while they are
 * used. Outside text goes through printable() before it is put into a problem message.
 */
#include "ws_discovery_messages.h"

#include <algorithm>
#include <optional>

namespace standin {
namespace {

// Longest tag name looked at, prefix included; a longer one is cut here before it is compared.
constexpr std::size_t MAX_NAME = 128;

struct Element {
    std::string_view content;
    std::size_t end = 0;  // just after the element
};

// The next element named `local` (any prefix) at or after `from`.
std::optional<Element> find_element(std::string_view text, std::string_view local,
                                    std::size_t from) {
    while (true) {
        const std::size_t open = text.find('<', from);
        if (open == std::string_view::npos) {
            return std::nullopt;
        }
        // Names are short: a bounded look keeps a datagram full of '<' from costing n * n.
        std::size_t name_end = open + 1;
        const std::size_t name_limit = std::min(text.size(), open + 1 + MAX_NAME);
        while (name_end < name_limit && text[name_end] != '>' && text[name_end] != '/' &&
               text[name_end] != ' ' && text[name_end] != '\t' && text[name_end] != '\r' &&
               text[name_end] != '\n' && text[name_end] != '<') {
            ++name_end;
        }
        // The prefix is dropped for the comparison but the full name is kept for the closing tag.
        // The match is exact, so "d:ProbeMatches" is not taken for "ProbeMatch".
        const std::string_view name = text.substr(open + 1, name_end - open - 1);
        const std::size_t colon = name.find(':');
        const std::string_view name_local =
            colon == std::string_view::npos ? name : name.substr(colon + 1);
        from = open + 1;
        // Without the test for "/", the closing tag "</d:ProbeMatch>" would match too, since its
        // local name is the same.
        if (name_local != local || name.empty() || name[0] == '/' || name[0] == '?' ||
            name[0] == '!') {
            continue;
        }
        const std::size_t tag_end = text.find('>', name_end);
        if (tag_end == std::string_view::npos) {
            return std::nullopt;
        }
        if (text[tag_end - 1] == '/') {
            return Element{{}, tag_end + 1};  // <x/>
        }
        // The element ends at the first closing tag spelled exactly like the opening one, prefix
        // included. Nesting isn't tracked, so an element inside another of the same name ends the
        // outer one.
        const std::string closing = "</" + std::string(name) + ">";
        const std::size_t close = text.find(closing, tag_end + 1);
        // An unclosed element ends the search rather than continuing at the next "<".
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        return Element{text.substr(tag_end + 1, close - tag_end - 1), close + closing.size()};
    }
}

// Up to 100 characters of outside text, fit for the log.
std::string printable(std::string_view text) {
    std::string result;
    for (const char c : text.substr(0, 100)) {
        // Control characters and bytes outside ASCII become "?", so the text stays on one log
        // line. A two-byte UTF-8 character gives two of them.
        result += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return result;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// XAddrs is a list separated by blanks, and a camera may offer several addresses. The first one
// that parse_camera_url() accepts wins; an empty or all-blank list gives no value.
std::optional<CameraEndpoint> camera_of_xaddrs(std::string_view xaddrs) {
    std::size_t i = 0;
    while (i < xaddrs.size()) {
        while (i < xaddrs.size() && blank(xaddrs[i])) {
            ++i;
        }
        std::size_t end = i;
        while (end < xaddrs.size() && !blank(xaddrs[end])) {
            ++end;
        }
        if (end > i) {
            if (auto camera = parse_camera_url(xaddrs.substr(i, end - i), "http", true)) {
                return camera;
            }
        }
        i = end;
    }
    return std::nullopt;
}

}  // namespace

// The Types text is itself a prefixed name, so the dn declaration on the envelope is needed
// although no element uses that prefix. The id is inserted as it stands, without XML escaping.
std::string make_probe(std::string_view message_uuid) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"\n"
           " xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"\n"
           " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"\n"
           " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n"
           "<s:Header><a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>\n"
           "<a:MessageID>urn:uuid:" +
           std::string(message_uuid) +
           "</a:MessageID>\n"
           "<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To></s:Header>\n"
           "<s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body>"
           "</s:Envelope>\n";
}

ProbeMatchesReply parse_probe_matches(std::string_view datagram) {
    ProbeMatchesReply reply;
    if (datagram.size() > MAX_DISCOVERY_DATAGRAM) {
        reply.problem = "datagram over 64 KiB";
        return reply;
    }
    std::size_t from = 0;
    bool any = false;
    while (auto match = find_element(datagram, "ProbeMatch", from)) {
        any = true;
        // Continuing after the whole element guarantees progress and keeps its content from being
        // searched again.
        from = match->end;
        // Searching only this match's content keeps a match without XAddrs from borrowing the
        // address of the next one.
        const auto xaddrs = find_element(match->content, "XAddrs", 0);
        auto camera = xaddrs ? camera_of_xaddrs(xaddrs->content) : std::nullopt;
        if (camera) {
            reply.cameras.push_back(std::move(*camera));
        } else {
            // A later problem replaces an earlier one, and cameras already found stay. One good
            // match and one without XAddrs give one camera and a problem.
            reply.problem = xaddrs ? "bad XAddrs \"" + printable(xaddrs->content) + "\""
                                   : "ProbeMatch without XAddrs";
        }
    }
    if (!any) {
        reply.problem = "no ProbeMatch";
    }
    return reply;
}

}  // namespace standin
