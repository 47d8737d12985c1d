/*
 * Writes a whole text to standard output or standard error directly through write, returning 0 or
 * the errno that stopped it.
 */
#include "quarvel/core/console_stream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quarvel::console {
namespace {

int fd_of(Stream stream) {
    return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

int write_to_stream(Stream stream, std::string_view text) {
    const int fd = fd_of(stream);
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n >= 0) {
            // A short write leaves the rest for the next turn.
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Someone made the shared terminal non-blocking: wait as a blocking write would.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        // Part of the text may already have been written by now.
        return errno;
    }
    return 0;
}

bool stream_is_terminal(Stream stream) {
    return ::isatty(fd_of(stream)) == 1;
}

}  // namespace quarvel::console
