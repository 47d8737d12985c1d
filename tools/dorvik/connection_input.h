// What arrives on a session's connection: interleaved media frames ("$", channel, 16-bit length,
// packet) mixed with RTSP replies. The next item is taken from the front of the receive buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dorvik/rtsp_reply.h"

namespace dorvik {

struct InputItem {
    enum class Kind { incomplete, media, reply, malformed };
    Kind kind = Kind::incomplete;
    int channel = 0;          // media
    std::string_view packet;  // media: a view into the input
    RtspReply reply;          // reply
    std::size_t used = 0;     // media, reply: bytes taken from the input
    std::string error;        // malformed
};

InputItem next_input_item(std::string_view input);

}  // namespace dorvik
