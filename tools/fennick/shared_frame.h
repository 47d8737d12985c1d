// One frame of one stream kind, packetized once and shared, immutable, by every connection of
// that kind: connections queue pointers to it, never copies.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace fennick {

struct SharedFrame {
    std::vector<std::uint8_t> ts;  // whole TS packets; a key frame's start with PAT and PMT
    std::int64_t due_us = 0;
    std::int64_t pts_us = 0;
    bool key = false;
};

using FramePtr = std::shared_ptr<const SharedFrame>;

}  // namespace fennick
