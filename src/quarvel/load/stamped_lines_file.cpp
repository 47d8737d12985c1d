#include "quarvel/load/stamped_lines_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "quarvel/core/log.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/quoted.h"

namespace quarvel {
namespace {

constexpr size_t FLUSH_BYTES = 64 * 1024;

}  // namespace

StampedLinesFile::StampedLinesFile(const std::string& path) : path_(path) {
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd_) {
        throw SystemError("Unable to create the file " + quoted(path), errno);
    }
    buffer_.reserve(2 * FLUSH_BYTES);
}

StampedLinesFile::~StampedLinesFile() {
    try {
        flush();
    } catch (const std::exception& e) {
        log::write(std::string("Unable to complete the dorvik lines file: ") + e.what());
    }
}

std::string_view StampedLinesFile::current_stamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != stamp_second_) {
        tm local{};
        localtime_r(&now.tv_sec, &local);
        stamp_length_ = strftime(stamp_, sizeof stamp_, "%Y-%m-%d %H:%M:%S", &local);
        stamp_second_ = now.tv_sec;
    }
    return {stamp_, stamp_length_};
}

void StampedLinesFile::write_line(std::string_view line) {
    std::string_view stamp = current_stamp();
    if (!line.starts_with(stamp)) {
        buffer_ += stamp;
        buffer_ += ' ';
    }
    buffer_ += line;
    buffer_ += '\n';
    if (buffer_.size() >= FLUSH_BYTES) {
        flush();
    }
}

void StampedLinesFile::flush() {
    std::string_view data = buffer_;
    while (!data.empty()) {
        ssize_t n = ::write(fd_.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            buffer_.clear();
            throw SystemError("Unable to write to the file " + quoted(path_), errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    buffer_.clear();
}

}  // namespace quarvel
