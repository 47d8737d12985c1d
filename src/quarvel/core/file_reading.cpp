#include "quarvel/core/file_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "quarvel/core/platform_errors.h"
#include "quarvel/core/unique_fd.h"

namespace quarvel {

std::optional<std::string> read_whole_file(const std::string& path, const std::string& what) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw SystemError("Unable to read " + what, errno);
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            return content;
        } else if (errno != EINTR) {
            throw SystemError("Unable to read " + what, errno);
        }
    }
}

}  // namespace quarvel
