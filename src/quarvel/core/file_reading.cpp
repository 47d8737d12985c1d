/*
 * Reads a file in blocks of up to 64 KiB until a read returns 0, so an empty file gives an empty
 * string and a missing one nullopt.
 */
#include "quarvel/core/file_reading.h"

#include "quarvel/core/host_file.h"

namespace quarvel {

std::optional<std::string> read_whole_file(const std::string& path, const std::string& what) {
    const std::string failure = "Unable to read " + what;
    std::optional<HostFile> file = HostFile::open_to_read(path, failure);
    if (!file) {
        return std::nullopt;
    }
    std::string content;
    char buffer[65536];
    while (std::size_t n = file->read(buffer, sizeof buffer, failure)) {
        content.append(buffer, n);
    }
    return content;
}

}  // namespace quarvel
