/*
 * Gathers log lines as text in a buffer and writes them out in blocks. Adding a line flushes once
 * the buffer holds 1 MiB; the owner can flush earlier, and the destructor flushes what is left.
 * Without a descriptor, adding and flushing write nothing.
 */
#include "fennick/frame_log.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "fennick/errors.h"

namespace fennick {

namespace {

constexpr std::size_t FLUSH_AT_BYTES = 1 << 20;
#ifdef _WIN32
// Binary, so that lines end in a line feed as on Linux; not inherited by child processes.
constexpr int OPEN_FLAGS = O_WRONLY | O_CREAT | O_TRUNC | O_BINARY | O_NOINHERIT;
#else
constexpr int OPEN_FLAGS = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
#endif

void _append_number(std::int64_t value, std::string& out) {
    // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of
    // room.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

}  // namespace

void append_frame_log_line(const FrameLogLine& line, std::string& out) {
    _append_number(line.sent_us, out);
    out += ' ';
    _append_number(line.due_us, out);
    out += ' ';
    out += line.mac;
    out += line.secondary ? " s " : " p ";
    _append_number(line.pts_us, out);
    out += line.key ? " K " : " - ";
    _append_number(static_cast<std::int64_t>(line.connection), out);
    out += '\n';
}

FrameLog::FrameLog(const std::string& path) : _fd(::open(path.c_str(), OPEN_FLAGS, 0644)) {
    if (!_fd) {
        throw FileError("cannot write the frame log '" + path + "': " + std::strerror(errno));
    }
    // The extra 4096 bytes let the line that crosses the flush mark fit without the buffer
    // growing.
    _buffer.reserve(FLUSH_AT_BYTES + 4096);
}

FrameLog::~FrameLog() {
    flush();
}

void FrameLog::add(const FrameLogLine& line) {
    if (!_fd) {
        return;
    }
    append_frame_log_line(line, _buffer);
    if (_buffer.size() >= FLUSH_AT_BYTES) {
        flush();
    }
}

void FrameLog::flush() {
    std::size_t written = 0;
    while (_fd && written < _buffer.size()) {
        const ssize_t n = ::write(_fd.get(), _buffer.data() + written, _buffer.size() - written);
        // A signal came before anything was written; the same bytes are tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (!_failed) {
                std::fprintf(stderr, "fennick: writing the frame log failed: %s\n",
                             std::strerror(errno));
                _failed = true;
            }
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // Cleared after a failure too: the unwritten lines are lost, but the buffer cannot grow
    // without bound.
    _buffer.clear();
}

}  // namespace fennick
