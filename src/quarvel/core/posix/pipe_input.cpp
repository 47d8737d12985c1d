/*
 * Reads a child's output from a pipe descriptor, which doubles as the item to wait on. A read
 * yields data, the end, or nothing for now.
 */
#include "quarvel/core/pipe_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "quarvel/core/platform_errors.h"

namespace quarvel {

// The descriptor is all there is on POSIX hosts.
struct PipeInput::State {};

PipeInput::PipeInput(WaitHandle pipe) : pipe_(pipe) {}
PipeInput::PipeInput(PipeInput&&) noexcept = default;
PipeInput& PipeInput::operator=(PipeInput&&) noexcept = default;
PipeInput::~PipeInput() = default;

WaitItem PipeInput::wait_item() const {
    return quarvel::wait_item(pipe_);
}

// The zero timeout makes this a mere look. A hangup counts as ready too, so the caller goes on to
// read the end of file.
bool PipeInput::ready_now() {
    pollfd ready{pipe_, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

PipeInput::Read PipeInput::read(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(pipe_, buffer, size);
        if (n > 0) {
            return {static_cast<std::size_t>(n), false};
        }
        if (n == 0) {
            return {0, true};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking pipe is empty but still has a writer, so this is not the end.
            return {};
        }
        throw SystemError("Unable to read the output of a child process", errno);
    }
}

}  // namespace quarvel
