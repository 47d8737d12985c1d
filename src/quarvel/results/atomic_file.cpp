#include "quarvel/results/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "quarvel/core/platform_errors.h"
#include "quarvel/core/unique_fd.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// Removes the temporary file unless it was renamed into place.
class TempFileGuard {
public:
    explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
    ~TempFileGuard() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void release() { path_.clear(); }

private:
    std::string path_;
};

void write_all(int fd, std::string_view content, const std::string& path) {
    while (!content.empty()) {
        ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw SystemError("Unable to write " + path, errno);
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
}

mode_t current_umask() {
    // Read by setting it; nothing else of the program creates files meanwhile.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

void write_file_atomically(const std::string& path, std::string_view content) {
    fs::path target(path);
    fs::path directory = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) {
        throw SystemError("Unable to create a temporary file beside " + path, errno);
    }
    std::string temp_path(name.data());
    TempFileGuard guard(temp_path);
    // mkstemp makes it private; the result gets the mode any new file of the user gets.
    ::fchmod(fd.get(), 0666 & ~current_umask());
    write_all(fd.get(), content, temp_path);
    if (::fsync(fd.get()) != 0) {
        throw SystemError("Unable to flush " + temp_path, errno);
    }
    fd.reset();
    if (::rename(temp_path.c_str(), path.c_str()) != 0) {
        throw SystemError("Unable to replace " + path, errno);
    }
    guard.release();
    // The rename itself reaches the disk with the directory.
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) {
        ::fsync(dir.get());
    }
}

}  // namespace quarvel
