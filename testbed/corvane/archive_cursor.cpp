/*
 * Plays back recorded frames by pairing each ".index" file with the ".chunk" file of the same
 * name. open() chooses the chunk and the key frame to start from, and next() then reads one frame
 * at a time from the offset and size its index entry gives. When the loaded entries run out,
 * next() first looks for new lines in the current index and then for a later chunk. The open data
 * file, the entries, the read position and _next all belong to the current chunk, so load()
 * replaces them together.
 */
#include "archive_cursor.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace standin {
namespace {

// Index entries above 16,777,216 bytes are skipped in next(), which bounds the buffer that one
// index line can make it allocate.
constexpr std::int64_t MAX_FRAME_BYTES = 16 << 20;
// A writer starts the next chunk a minute or more after a chunk's start; before that the directory
// is looked at again only when the index has been quiet for a while (a chunk ended early).
constexpr std::int64_t CHUNK_MS = 60'000;
constexpr int QUIET_READS_BEFORE_LOOKING = 20;

std::int64_t wall_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Merges the chunks of all directories into one list. A directory that cannot be opened adds
// nothing, since the error code overload does not throw for it, and files with a negative start
// are left out. Directory order is unspecified, while open() and move_to_next_chunk() rely on
// ascending start times, hence the sort.
std::vector<ArchiveCursor::Chunk> ArchiveCursor::chunks() const {
    std::vector<Chunk> found;
    for (const auto& dir : _dirs) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
            const std::int64_t start = archive_file_start(entry.path(), ".index");
            if (start >= 0) {
                found.push_back({start, entry.path()});
            }
        }
    }
    std::sort(found.begin(), found.end(),
              [](const Chunk& a, const Chunk& b) { return a.start_ms < b.start_ms; });
    return found;
}

void ArchiveCursor::load(const Chunk& chunk) {
    _chunk = chunk;
    auto data_file = chunk.index_file;
    data_file.replace_extension(".chunk");
    _data = std::ifstream(data_file, std::ios::binary);
    // The position and the entries must be reset before the read below, which continues from the
    // one and appends to the other.
    _index_read = 0;
    _entries.clear();
    _next = 0;
    read_new_lines();
}

// Reopens the index and reads on from the last whole line. With "aaa\nbb" after the old position,
// that position moves by 4 and "bb" is read again next time, once its line end is there. A whole
// line that does not parse is counted as read but adds no entry.
bool ArchiveCursor::read_new_lines() {
    std::ifstream in(_chunk.index_file, std::ios::binary);
    if (!in) {
        return false;
    }
    in.seekg(_index_read);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t from = 0;
    bool added = false;
    while (true) {
        const std::size_t end = text.find('\n', from);
        if (end == std::string::npos) {
            break;
        }
        if (const auto entry = parse_index_line(std::string_view(text).substr(from, end - from))) {
            _entries.push_back(*entry);
            added = true;
        }
        from = end + 1;
    }
    _index_read += static_cast<std::int64_t>(from);
    if (added) {
        _quiet_reads = 0;
    }
    return added;
}

bool ArchiveCursor::move_to_next_chunk() {
    // Within the chunk's first minute, 19 quiet calls return here and the 20th looks at the
    // directory. After that minute the first test fails and each call looks.
    if (wall_now_ms() - _chunk.start_ms < CHUNK_MS && ++_quiet_reads < QUIET_READS_BEFORE_LOOKING) {
        return false;
    }
    _quiet_reads = 0;
    for (const auto& chunk : chunks()) {
        if (chunk.start_ms > _chunk.start_ms) {
            read_new_lines();  // the last lines of the finished chunk first
            // Lines can arrive between the caller's last read and this one. They keep the cursor
            // on this chunk, because load() would discard them; a later call makes the move.
            if (_next < _entries.size()) {
                return true;
            }
            load(chunk);
            // The new chunk may have no whole index line yet; next() then returns nothing, and
            // later calls read its index again.
            return true;
        }
    }
    return false;
}

std::optional<ArchiveCursor> ArchiveCursor::open(std::vector<std::filesystem::path> dirs,
                                                 std::int64_t pos_ms) {
    ArchiveCursor cursor(std::move(dirs));
    const auto all = cursor.chunks();
    // The last chunk that starts at or before pos, then the ones after it.
    std::size_t first = 0;
    // Leaves 0 when pos lies before all chunks, so the search then begins with the earliest.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].start_ms <= pos_ms) {
            first = i;
        }
    }
    for (std::size_t i = first; i < all.size(); ++i) {
        cursor.load(all[i]);
        const auto& entries = cursor._entries;
        const auto after = std::find_if(entries.begin(), entries.end(),
                                        [&](const IndexEntry& e) { return e.wall_ms >= pos_ms; });
        if (after == entries.end()) {
            continue;  // all of this chunk lies before pos
        }
        // The key frame at or before pos, else (pos before the chunk) the first key frame.
        auto start = entries.end();
        // With key frames at 100 and 180 and other frames at 140 and 220, pos 200 starts at 180.
        // For pos 50 the loop ends at once and the search below finds 100.
        for (auto it = entries.begin(); it != entries.end() && it->wall_ms <= pos_ms; ++it) {
            if (it->key) {
                start = it;
            }
        }
        if (start == entries.end()) {
            start = std::find_if(after, entries.end(), [](const IndexEntry& e) { return e.key; });
        }
        if (start == entries.end()) {
            continue;
        }
        cursor._next = static_cast<std::size_t>(start - entries.begin());
        return cursor;
    }
    return std::nullopt;
}

std::optional<AccessUnit> ArchiveCursor::next() {
    // The order matters: the current index is read before a move is considered, so frames still
    // being added to this chunk come first.
    if (_next >= _entries.size() && !read_new_lines() && !move_to_next_chunk()) {
        return std::nullopt;
    }
    while (_next < _entries.size()) {
        const IndexEntry& entry = _entries[_next++];
        if (entry.size > MAX_FRAME_BYTES) {
            continue;
        }
        AccessUnit unit;
        unit.pts_us = entry.pts_us;
        unit.dts_us = entry.pts_us;
        unit.key = entry.key;
        unit.data.resize(static_cast<std::size_t>(entry.size));
        // An earlier short read leaves the stream in a failed state, in which seekg() would do
        // nothing.
        _data.clear();
        _data.seekg(entry.offset);
        _data.read(unit.data.data(), entry.size);
        // A frame that cannot be read in full is passed over, as _next has already advanced, and
        // the loop tries the following entry.
        if (_data.gcount() == entry.size) {
            return unit;
        }
    }
    return std::nullopt;
}

}  // namespace standin
