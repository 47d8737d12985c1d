// What a server sends a stream reader session: any bytes as RTSP replies and interleaved RTP.
// Every item taken uses bytes from the input and stays within it, a reply waits no longer than
// its size limits allow, and the depacketizer completes at most two units per packet.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "dorvik/connection_input.h"
#include "dorvik/h264_depacketizer.h"
#include "dorvik/rtp_packet.h"
#include "support/fuzz_fail.h"

using quarvel::fuzzing::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    dorvik::H264Depacketizer depacketizer;
    while (!input.empty()) {
        const dorvik::InputItem item = dorvik::next_input_item(input);
        using Kind = dorvik::InputItem::Kind;
        if (item.kind == Kind::malformed) {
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
