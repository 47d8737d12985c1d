#include "quarvel/core/host_file.h"

#include <utility>

// What both hosts share; the rest is in posix/ and windows/.
namespace quarvel {

HostFile::HostFile(HostFile&& other) noexcept : handle_(std::exchange(other.handle_, NONE)) {}

HostFile& HostFile::operator=(HostFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, NONE);
    }
    return *this;
}

HostFile::~HostFile() {
    close();
}

}  // namespace quarvel
