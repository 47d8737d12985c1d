/*
 * Fills a fixed SDP text with the stream's profile and its two parameter sets, base64-encoded and
 * separated by a comma.
 */
#include "session_description.h"

#include "base64.h"

#include <cstdio>

namespace standin {

std::string session_description(const ParameterSets& sets) {
    char profile[7] = "42e01f";  // an SPS too short to tell: constrained baseline 3.1
    // Byte 0 of an SPS is its NAL header; the next three are profile, constraint flags and level.
    // 67 64 00 1f gives "64001f": six digits and the terminator fill `profile`.
    if (sets.sps.size() >= 4) {
        std::snprintf(
            profile, sizeof profile, "%02x%02x%02x", static_cast<unsigned char>(sets.sps[1]),
            static_cast<unsigned char>(sets.sps[2]), static_cast<unsigned char>(sets.sps[3]));
    }
    return "v=0\r\n"
           "o=- 0 0 IN IP4 0.0.0.0\r\n"
           "s=corvane\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "t=0 0\r\n"
           "a=control:*\r\n"
           "m=video 0 RTP/AVP 96\r\n"
           "a=rtpmap:96 H264/90000\r\n"
           "a=fmtp:96 packetization-mode=1;profile-level-id=" +
           std::string(profile) + ";sprop-parameter-sets=" + base64_encode(sets.sps) + "," +
           base64_encode(sets.pps) +
           "\r\n"
           "a=control:trackID=0\r\n";
}

}  // namespace standin
