// Reads a camera stream's recording frame by frame from a position in time: it starts at the key
// frame at or before the position (the first key frame after it when the position falls before
// a chunk or into a gap), follows the index lines that are still being written and goes on into
// the next chunk once that one exists. Only whole index lines count, and the chunk bytes of a
// line are on disk before the line is.
#pragma once

#include "archive_index.h"
#include "ts_demuxer.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace standin {

class ArchiveCursor {
public:
    // No value when nothing is recorded at or after `pos_ms` in these directories (the stream's
    // directory on every storage).
    static std::optional<ArchiveCursor> open(std::vector<std::filesystem::path> dirs,
                                             std::int64_t pos_ms);

    // The next recorded frame; none when the recording has nothing more yet (ask again later).
    std::optional<AccessUnit> next();

private:
    struct Chunk {
        std::int64_t start_ms = 0;
        std::filesystem::path index_file;
    };

    explicit ArchiveCursor(std::vector<std::filesystem::path> dirs) : _dirs(std::move(dirs)) {}
    std::vector<Chunk> chunks() const;
    void load(const Chunk& chunk);
    bool read_new_lines();
    bool move_to_next_chunk();

    std::vector<std::filesystem::path> _dirs;
    Chunk _chunk;
    std::ifstream _data;
    std::int64_t _index_read = 0;  // bytes of whole lines taken from the index
    std::vector<IndexEntry> _entries;
    std::size_t _next = 0;
    int _quiet_reads = 0;  // of the index since its last new line
};

}  // namespace standin
