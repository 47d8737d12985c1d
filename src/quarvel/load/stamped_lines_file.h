#pragma once
// A copy of the stream reader's lines, each stamped with the local time of its receipt to
// the second unless it already starts with that stamp.

#include <ctime>
#include <string>
#include <string_view>

#include "quarvel/core/host_file.h"

namespace quarvel {

class StampedLinesFile {
public:
    // Creates the file or empties it. Throws SystemError when that fails.
    explicit StampedLinesFile(const std::string& path);
    ~StampedLinesFile();  // writes what is still buffered
    StampedLinesFile(const StampedLinesFile&) = delete;
    StampedLinesFile& operator=(const StampedLinesFile&) = delete;

    void write_line(std::string_view line);
    // Throws SystemError when the file cannot take the data.
    void flush();

private:
    std::string_view current_stamp();

    std::string path_;
    HostFile file_;
    std::string buffer_;
    time_t stamp_second_ = -1;
    char stamp_[64] = {};
    size_t stamp_length_ = 0;
};

}  // namespace quarvel
