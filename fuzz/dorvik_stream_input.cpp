// What a server sends a stream reader session: any bytes as RTSP replies and interleaved RTP.
// Every item taken uses bytes from the input and stays within it, a reply waits no longer than
// its size limits allow, the depacketizer completes at most two units per packet, and a warning
// that quotes a reply (its reason phrase, its header values, a parse error) is one line with no
// control character left in it. Each completed unit's timestamp is unwrapped and made
// microseconds, also when spread over the whole range of counts (as far as a server's forward
// jumps take it): they keep the count's sign and grow with it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "common/control_chars.h"
#include "dorvik/connection_input.h"
#include "dorvik/h264_depacketizer.h"
#include "dorvik/output_lines.h"
#include "dorvik/rtp_packet.h"
#include "dorvik/timestamp_unwrapper.h"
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

void check_microseconds(std::int64_t ticks) {
    const std::int64_t us = dorvik::ticks_to_us(ticks);
    if (ticks >= 0 ? us < ticks : us > ticks) {
        fail("microseconds smaller than their tick count");
    }
    if (ticks < std::numeric_limits<std::int64_t>::max() && dorvik::ticks_to_us(ticks + 1) < us) {
        fail("microseconds that fall while the tick count grows");
    }
}

// The 32-bit timestamp in both halves of a count, which reaches both ends of the range.
std::int64_t spread(std::uint32_t timestamp) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(timestamp) << 32) | timestamp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    dorvik::H264Depacketizer depacketizer;
    dorvik::TimestampUnwrapper unwrapper;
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
                for (int i = 0; i < output.completed_count; ++i) {
                    check_microseconds(unwrapper.unwrap(output.completed[i]));
                    check_microseconds(spread(output.completed[i]));
                }
            }
        }
        input.remove_prefix(item.used);
    }
    return 0;
}
