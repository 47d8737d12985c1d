// One video file held in memory: its H.264 access units in Annex B form with their 90 kHz
// timestamps, read once with libavformat (demuxing only, nothing is decoded).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fennick {

struct AccessUnit {
    std::vector<std::uint8_t> data;  // starts with an access unit delimiter or SPS
    std::int64_t pts_90k = 0;
    std::int64_t dts_90k = 0;
    bool key = false;
};

struct MediaFile {
    std::string path;
    std::vector<AccessUnit> units;  // in decoding order
    std::int64_t period_us = 0;     // one repetition: last PTS - first PTS + one frame interval
};

// Throws FileError ("cannot open ...", "no H.264 video in ...") for an unusable file.
MediaFile load_media_file(const std::string& path);

}  // namespace fennick
