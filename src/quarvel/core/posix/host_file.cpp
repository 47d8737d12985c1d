/*
 * Wraps POSIX descriptors for reading, writing and replacing files. The opening functions return a
 * HostFile around a fresh close-on-exec descriptor, and the later calls work on that handle until
 * a close sets it to NONE. Failures surface as SystemError with the caller's text and errno,
 * except in the noexcept calls. For a durable replacement, the content has to be written and
 * synced before replace_file renames it over the target.
 */
#include "quarvel/core/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "quarvel/core/platform_errors.h"

namespace quarvel {
namespace {

int fd_of(std::intptr_t handle) {
    return static_cast<int>(handle);
}

// umask(2) tells the mask only by setting a new one. Read so later, the poller thread could
// start an ssh in between, and that child would keep the mask 0; read at load time, the
// process is still alone, and nothing of the program changes the mask afterwards.
mode_t umask_at_load() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

const mode_t PROCESS_UMASK = umask_at_load();

}  // namespace

std::optional<HostFile> HostFile::open_to_read(const std::string& path, const std::string& what) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file is an ordinary answer; a refused permission, for example, throws.
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw SystemError(what, errno);
    }
    return HostFile(fd);
}

HostFile HostFile::create(const std::string& path, Creation creation, int permissions,
                          const std::string& what) {
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    // With O_APPEND each write lands at the current end, even if the file was cut or extended
    // through another descriptor meanwhile.
    if (creation == Creation::TruncateAppend) {
        flags |= O_APPEND;
    }
    int fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
    if (fd < 0) {
        throw SystemError(what, errno);
    }
    return HostFile(fd);
}

HostFile HostFile::create_unique(const std::string& stem, std::string& path,
                                 const std::string& what) {
    // mkostemp overwrites the six X's in place, hence the writable, null-terminated copy; "out."
    // may become "out.a1B2c3". The file starts with mode 0600, which take_default_permissions can
    // widen.
    std::string pattern = stem + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        throw SystemError(what, errno);
    }
    path = name.data();
    return HostFile(fd);
}

// May return fewer bytes than asked for; with a nonzero size, 0 means end of file.
std::size_t HostFile::read(char* buffer, std::size_t size, const std::string& what) {
    for (;;) {
        ssize_t n = ::read(fd_of(handle_), buffer, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            throw SystemError(what, errno);
        }
    }
}

void HostFile::write_all(std::string_view data, const std::string& what) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_of(handle_), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw SystemError(what, errno);
        }
        // A write may take only part: after 4 of 10 bytes, the loop goes on with the other 6.
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// On false, a leading part of the data may already be in the file.
bool HostFile::try_write_all(std::string_view data) noexcept {
    while (!data.empty()) {
        ssize_t n = ::write(fd_of(handle_), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void HostFile::sync(const std::string& what) {
    if (::fsync(fd_of(handle_)) != 0) {
        throw SystemError(what, errno);
    }
}

// Gives the mode a plainly created file would get: a umask of 022 makes 0666 into 0644.
void HostFile::take_default_permissions() noexcept {
    ::fchmod(fd_of(handle_), 0666 & ~PROCESS_UMASK);
}

void HostFile::close() noexcept {
    // close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
    if (handle_ != NONE) {
        ::close(fd_of(std::exchange(handle_, NONE)));
    }
}

// Some file systems report a failed write only at close, so this one throws. The handle is NONE
// before that, so a later close cannot hit a reused descriptor number.
void HostFile::close_written(const std::string& what) {
    if (handle_ != NONE && ::close(fd_of(std::exchange(handle_, NONE))) != 0) {
        throw SystemError(what, errno);
    }
}

void replace_file(const std::string& from, const std::string& to, const std::string& what) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw SystemError(what, errno);
    }
    // The rename itself reaches the disk with the directory.
    std::filesystem::path directory = std::filesystem::path(to).parent_path();
    // A bare file name has an empty parent, meaning the current directory. The rename has already
    // happened, so failures from here on are not reported.
    int dir =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

void remove_file(const std::string& path) noexcept {
    ::unlink(path.c_str());
}

std::optional<std::string> directory_not_writable(const std::string& directory) {
    // Creating or renaming entries in a directory takes search permission as well as write
    // permission.
    if (::access(directory.c_str(), W_OK | X_OK) != 0) {
        return std::strerror(errno);
    }
    return std::nullopt;
}

}  // namespace quarvel
