// What a session needs from the DESCRIBE reply's SDP: the video track and its control URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorvik {

struct VideoTrack {
    std::string control;  // a=control of the first m=video section; empty when it has none
    bool h264 = false;    // its rtpmap names H264
};

// nullopt when the description has no video section.
std::optional<VideoTrack> find_video_track(std::string_view sdp);

}  // namespace dorvik
