/*
 * Walks the SDP line by line and keeps what belongs to the first video section: its control URL
 * and whether an rtpmap names H264.
 */
#include "dorvik/sdp.h"

namespace dorvik {

std::optional<VideoTrack> find_video_track(std::string_view sdp) {
    std::optional<VideoTrack> track;
    while (!sdp.empty()) {
        const auto feed = sdp.find('\n');
        std::string_view line = sdp.substr(0, feed);
        sdp.remove_prefix(feed == std::string_view::npos ? sdp.size() : feed + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.starts_with("m=")) {
            if (track) {
                break;  // the first video section is the one
            }
            if (line.starts_with("m=video ")) {
                track.emplace();
            }
        } else if (track && line.starts_with("a=control:")) {
            track->control = std::string(line.substr(10));
        } else if (track && line.starts_with("a=rtpmap:")) {
            // Once true it stays true, as a section may list several formats; "a=rtpmap:96
            // H264/90000" matches by the space and slash around the name.
            track->h264 = track->h264 || line.find(" H264/") != std::string_view::npos;
        }
    }
    return track;
}

}  // namespace dorvik
