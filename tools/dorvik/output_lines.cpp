/*
 * Collects output lines in one string, so that many of them can go out in a single write. frame,
 * summary and warning each append a line with its newline; write_to sends the buffer and leaves it
 * empty on success and on failure alike.
 */
#include "dorvik/output_lines.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "common/control_chars.h"

namespace dorvik {

void OutputLines::frame(std::string_view url, std::int64_t timestamp_us) {
    // Room for the longest 64-bit value, 19 digits and a sign, so to_chars cannot run out of space
    // and its error code is not read.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, timestamp_us).ptr;
    _text.append(url);
    _text.append(" frame timestamp ");
    _text.append(digits, end);
    _text.append(" us\n");
}

void OutputLines::summary(const Summary& summary) {
    char line[200];
    const int length =
        std::snprintf(line, sizeof line,
                      "dorvik: Total bitrate %.2f MBit/s, working sessions %d, failed %d, bytes "
                      "read %llu\n",
                      summary.bitrate_mbit_s, summary.working, summary.failed,
                      static_cast<unsigned long long>(summary.bytes_read));
    _text.append(line, static_cast<std::size_t>(length));
}

void OutputLines::warning(std::string_view url, std::string_view reason) {
    _text.append("dorvik: WARNING: ");
    // One line per warning, whatever the reason quotes from the server (its reason phrase,
    // header values), and nothing in it that acts on a terminal.
    toolkit::append_escaping_control_chars(_text, url);
    _text.append(": ");
    toolkit::append_escaping_control_chars(_text, reason);
    _text.push_back('\n');
}

bool OutputLines::write_to(int fd) {
    std::size_t written = 0;
    while (written < _text.size()) {
        const ssize_t count = ::write(fd, _text.data() + written, _text.size() - written);
        // Interrupted by a signal before anything was written: try again from the same offset.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            // Unwritten lines are discarded, so they do not pile up behind an output that no
            // longer takes them.
            _text.clear();
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    _text.clear();
    return true;
}

}  // namespace dorvik
