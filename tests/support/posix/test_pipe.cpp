/*
 * Makes a close-on-exec pipe for tests and writes whole buffers into it.
 */
#include "support/test_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace quarvel::testkit {

TestPipe make_test_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool write_all(const UniqueFd& write_end, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(write_end.get(), data.data(), data.size());
        if (n <= 0) {
            return false;
        }
        // A write may take only part of the data: after 3 of 5 bytes, the next turn sends the last
        // 2.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace quarvel::testkit
