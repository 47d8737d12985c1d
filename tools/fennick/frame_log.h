// The frame log: one line per frame handed to a connection's socket,
//   {sentUs} {dueUs} {mac} {p|s} {ptsUs} {K|-} {connection}
// (monotonic µs when the frame's last byte went to the socket, monotonic µs when it was due, the
// camera, primary or secondary, its PTS in µs, key frame or not, a number per connection). Kept in
// memory and written in large blocks, at least once a second and at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/file_descriptor.h"

namespace fennick {

struct FrameLogLine {
    std::int64_t sent_us = 0;
    std::int64_t due_us = 0;
    std::string_view mac;
    bool secondary = false;
    std::int64_t pts_us = 0;
    bool key = false;
    std::uint64_t connection = 0;
};

// The text of one line, with its line feed, appended to `out`.
void append_frame_log_line(const FrameLogLine& line, std::string& out);

class FrameLog {
public:
    FrameLog() = default;                        // logs nothing
    explicit FrameLog(const std::string& path);  // throws FileError
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;
    ~FrameLog();

    bool enabled() const { return static_cast<bool>(_fd); }
    void add(const FrameLogLine& line);
    void flush();

private:
    toolkit::FileDescriptor _fd;
    std::string _buffer;
    bool _failed = false;
};

}  // namespace fennick
