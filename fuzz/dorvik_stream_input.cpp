// What a server sends a stream reader session: any bytes as RTSP replies and interleaved RTP.
// Every item taken uses bytes from the input and stays within it, a reply waits no longer than
// its size limits allow, the depacketizer completes at most two units per packet, and a warning
// that quotes a reply (its reason phrase, its header values, a parse error) is one line with no
// control character left in it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/control_chars.h"
#include "dorvik/connection_input.h"
#include "dorvik/h264_depacketizer.h"
#include "dorvik/output_lines.h"
#include "dorvik/rtp_packet.h"
#include "support/fuzz_fail.h"

using quarvel::fuzzing::fail;

namespace {

void check_warning_quoting(std::string_view text) {
    dorvik::OutputLines output;
    output.warning("rtsp://box/cam", text);
    const std::string& line = output.text();
    if (line.find('\n') != line.size() - 1) {
        fail("a warning of more than one line");
    }
    const std::string_view shown(line.data(), line.size() - 1);
    if (toolkit::escape_control_chars(shown) != shown) {
        fail("a control character left in a warning");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    dorvik::H264Depacketizer depacketizer;
    while (!input.empty()) {
        const dorvik::InputItem item = dorvik::next_input_item(input);
        using Kind = dorvik::InputItem::Kind;
        if (item.kind == Kind::malformed) {
            check_warning_quoting(item.error);
            break;
        }
        if (item.kind == Kind::incomplete) {
            if (input.front() != '$' &&
                input.size() >= dorvik::MAX_REPLY_HEAD_BYTES + dorvik::MAX_REPLY_BODY_BYTES) {
                fail("still waiting for a reply past its size limits");
            }
            break;
        }
        if (item.used == 0 || item.used > input.size()) {
            fail("an item that takes no bytes or more than there are");
        }
        if (item.kind == Kind::reply) {
            std::string quoted = item.reply.reason;
            for (const auto& [name, value] : item.reply.headers) {
                quoted += name + ": " + value;
            }
            check_warning_quoting(quoted);
        }
        if (item.kind == Kind::media) {
            if (const auto packet = dorvik::parse_rtp_packet(item.packet)) {
                if (packet->payload.data() < item.packet.data() ||
                    packet->payload.data() + packet->payload.size() >
                        item.packet.data() + item.packet.size()) {
                    fail("an RTP payload outside its packet");
                }
                const auto output =
                    depacketizer.push(packet->payload, packet->timestamp, packet->marker);
                if (output.completed_count < 0 || output.completed_count > 2) {
                    fail("more units completed than a packet can complete");
                }
            }
        }
        input.remove_prefix(item.used);
    }
    return 0;
}
