// The virtual cameras' discovery datagrams: any bytes a peer sends to UDP 3702. A Probe that is
// answered yields a bounded MessageID, and the answer echoes it escaped, so it cannot break the
// reply's XML (nor make the reply look like a Probe).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "fennick/ws_discovery.h"
#include "support/fuzz_fail.h"

using quarvel::fuzzing::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const auto parsed = fennick::parse_probe(datagram);
    const auto* probe = std::get_if<fennick::Probe>(&parsed);
    if (probe == nullptr) {
        return 0;
    }
    if (probe->message_id.size() > 256) {
        fail("a MessageID over 256 bytes was accepted");
    }
    const std::string reply = fennick::probe_matches(1, "192.0.2.1", probe->message_id, "u");
    const auto relates = reply.find("<a:RelatesTo>");
    const auto text_end = reply.find('<', relates + 1);
    if (relates == std::string::npos || reply.compare(text_end, 14, "</a:RelatesTo>") != 0) {
        fail("the echoed MessageID broke the reply's XML");
    }
    if (std::holds_alternative<fennick::Probe>(fennick::parse_probe(reply))) {
        fail("a reply reads as a Probe");
    }
    return 0;
}
