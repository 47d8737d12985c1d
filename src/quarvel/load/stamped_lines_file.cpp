/*
 * Lines gather in a buffer that goes to the file when it reaches FLUSH_BYTES, on flush() and on
 * destruction. The formatted time is kept between lines and made anew only when the second
 * changes, since many lines can share one.
 */
#include "quarvel/load/stamped_lines_file.h"

#include "quarvel/core/log.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/scope_exit.h"

namespace quarvel {
namespace {

constexpr size_t FLUSH_BYTES = 64 * 1024;

}  // namespace

StampedLinesFile::StampedLinesFile(const std::string& path) : path_(path) {
    file_ = HostFile::create(path, HostFile::Creation::Truncate, 0644,
                             "Unable to create the file " + quoted(path));
    // The buffer is flushed once it reaches the threshold, so the spare half lets a long last line
    // fit without reallocation.
    buffer_.reserve(2 * FLUSH_BYTES);
}

StampedLinesFile::~StampedLinesFile() {
    // An exception leaving a destructor would end the program, so the failure is only logged.
    try {
        flush();
    } catch (const std::exception& e) {
        log::write(std::string("Unable to complete the dorvik lines file: ") + e.what());
    }
}

std::string_view StampedLinesFile::current_stamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Tests for a difference, not for a later time, so a clock set back also renews the stamp.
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
    // A line stamped with another second, even the one just before, gets the current stamp in
    // front of its own.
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
    // Emptied also when the write fails, keeping the buffer's capacity.
    ScopeExit clear_after([this] { buffer_.clear(); });
    file_.write_all(buffer_, "Unable to write to the file " + quoted(path_));
}

}  // namespace quarvel
