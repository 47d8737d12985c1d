#include "quarvel/core/host_temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "quarvel/core/platform_errors.h"

namespace quarvel {

HostTempFile::HostTempFile(std::string_view content, std::string_view name_prefix) {
    std::error_code ec;
    std::filesystem::path directory = std::filesystem::temp_directory_path(ec);
    if (ec) {
        directory = "/tmp";
    }
    std::string pattern = (directory / (std::string(name_prefix) + "XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        throw SystemError("Cannot create a temporary file in " + directory.string(), errno);
    }
    path_ = name.data();
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int error_number = errno;
            ::close(fd);
            ::unlink(path_.c_str());
            throw SystemError("Cannot write the temporary file " + path_, error_number);
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        int error_number = errno;
        ::unlink(path_.c_str());
        throw SystemError("Cannot write the temporary file " + path_, error_number);
    }
}

HostTempFile::~HostTempFile() {
    ::unlink(path_.c_str());
}

}  // namespace quarvel
