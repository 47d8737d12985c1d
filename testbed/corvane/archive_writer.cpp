/*
 * Records camera streams into chunk files with an index beside each, and lists the recorded
 * periods from those indexes. A frame enters through add, which either keeps it in the GOP in
 * memory or appends it to the open chunk's two buffers; flush moves the buffers to disk, called by
 * add when they grow large, by tick, and on closing. `open` drives each stream: the other chunk
 * fields mean something only while it is true, and a failed write just clears it. Disk space is
 * checked at each flush, where make_room may delete old chunks first.
 */
#include "archive_writer.h"

#include "archive_index.h"
#include "ids.h"
#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace standin {
namespace {

constexpr std::int64_t CONTINUATION_GAP_MS = 2000;
constexpr std::int64_t FAILURE_EVENT_INTERVAL_MS = 10'000;
constexpr int MAX_DELETIONS_PER_FLUSH = 16;

// Physical ids are MAC addresses or URLs: keep a plain file name.
std::string file_name_of(const std::string& physical_id) {
    std::string name = physical_id.empty() ? "unknown" : physical_id;
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!plain) {
            c = '_';
        }
    }
    // These two would name the quality directory itself or its parent instead of a camera's
    // directory.
    if (name == "." || name == "..") {
        name = "_";
    }
    return name;
}

// Appends all of `bytes` to the file; errno is kept for the caller on failure. `create`: the file
// may be new; otherwise a missing file (the archive was deleted) fails with ENOENT.
bool append_to_file(const std::filesystem::path& file, const std::string& bytes, bool create) {
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0);
    const int fd = ::open(file.c_str(), flags, 0644);
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the bytes, so the loop goes on from `done`.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk. The value is
            // saved because close may overwrite errno.
            const int saved = n < 0 ? errno : ENOSPC;
            ::close(fd);
            errno = saved;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // A close interrupted by a signal counts as success: the bytes were already handed over, and
    // closing again could hit a descriptor number that is in use elsewhere.
    return ::close(fd) == 0 || errno == EINTR;
}

// Errors are ignored here; make_room measures the free space again to learn whether the removal
// helped.
void remove_chunk(const std::filesystem::path& chunk) {
    std::error_code ignored;
    std::filesystem::remove(chunk, ignored);
    // replace_extension changes the path in place, so it works on a copy.
    auto index = chunk;
    std::filesystem::remove(index.replace_extension(".index"), ignored);
}

// The chunks under `dir` (one level of camera directories below it when `nested`), oldest first.
std::vector<std::pair<std::int64_t, std::filesystem::path>> chunks_in(
    const std::filesystem::path& dir) {
    std::vector<std::pair<std::int64_t, std::filesystem::path>> chunks;
    // With an error code, a directory that does not exist gives an empty iteration instead of an
    // exception, so a camera without recordings has no chunks.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::int64_t start = archive_file_start(entry.path(), ".chunk");
        if (start >= 0) {
            chunks.emplace_back(start, entry.path());
        }
    }
    std::sort(chunks.begin(), chunks.end());
    return chunks;
}

}  // namespace

const char* quality_dir(StreamKind stream) {
    return stream == StreamKind::primary ? "hi_quality" : "low_quality";
}

// Walks the sorted chunks with `period_end` as the latest frame of the current period. The
// duration of a period is filled in only when the next one starts or the list ends, because later
// chunks can still extend it.
std::vector<RecordedPeriod> merge_chunks(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& chunks, bool recording,
    std::int64_t now_ms) {
    std::vector<RecordedPeriod> periods;
    std::int64_t period_end = 0;
    for (const auto& [start, last_frame] : chunks) {
        const std::int64_t end = std::max(start, last_frame);
        // Chunks (0, 60000) and (61500, 120000) give one period of 120000 ms, as 61500 is within
        // 62000; a second chunk starting at 62001 would begin a new period.
        if (!periods.empty() && start <= period_end + CONTINUATION_GAP_MS) {
            // A chunk may end before an earlier one that it overlaps, so the end never moves back.
            period_end = std::max(period_end, end);
        } else {
            if (!periods.empty()) {
                periods.back().duration_ms = period_end - periods.back().start_ms;
            }
            periods.push_back({start, 0});
            period_end = end;
        }
    }
    if (!periods.empty()) {
        // Only the last period can be open. The limit is 3000 ms, a second more than the gap
        // between chunks, as the newest frames may still be in a buffer and missing from the
        // index.
        const bool open = recording && now_ms - period_end <= CONTINUATION_GAP_MS + 1000;
        periods.back().duration_ms = open ? -1 : period_end - periods.back().start_ms;
    }
    return periods;
}

// Writes out what is still buffered, which would otherwise be lost. The registry, storages and
// event log are held by reference and used here, so they have to outlive the writer.
ArchiveWriter::~ArchiveWriter() {
    const std::int64_t now = now_ms();
    for (auto& [key, stream] : _streams) {
        flush(stream, now);
    }
}

// Asks for the present moment and bypasses the cache of records_now, which can change that cache
// and so is not const.
bool ArchiveWriter::is_recording(const Camera& camera) const {
    return _storages.initialized() && records_at(camera, std::time(nullptr));
}

// records_at() for every frame would be costly: it is looked at once a second per camera, and
// again whenever the camera list changed.
bool ArchiveWriter::records_now(const Camera& camera, std::int64_t wall_ms) {
    const auto second = static_cast<std::time_t>(wall_ms / 1000);
    // Both streams of a camera share this entry, so the second one normally finds the answer
    // ready.
    auto& cache = _recording[camera.id];
    if (cache.second != second || cache.generation != _cameras.generation()) {
        cache.second = second;
        cache.generation = _cameras.generation();
        cache.value = _storages.initialized() && records_at(camera, second);
    }
    return cache.value;
}

// Writing, listing and deleting all build their paths here, so a change of layout reaches them
// together. Recordings made under the old layout would no longer be found.
std::filesystem::path ArchiveWriter::camera_dir(const Storage& storage, StreamKind kind,
                                                const std::string& physical_id) const {
    return _storages.archive_dir(storage) / quality_dir(kind) / file_name_of(physical_id);
}

// A stream remembers the id of its storage, not a pointer, and looks it up at each flush. A null
// result means that the storage is no longer listed.
const Storage* ArchiveWriter::find_storage(const std::string& storage_id) const {
    for (const auto& storage : _storages.storages()) {
        if (storage.storage_id == storage_id) {
            return &storage;
        }
    }
    return nullptr;
}

// Takes the writable, accessible storage with the most space above its reserve; on a tie the first
// one listed wins. Null only when none qualifies.
const Storage* ArchiveWriter::choose_storage() const {
    const Storage* best = nullptr;
    std::int64_t best_available = 0;
    for (const auto& storage : _storages.storages()) {
        if (!storage.used_for_writing || !storage.accessible) {
            continue;
        }
        const StorageSpace space = _storages.space(storage);
        const std::int64_t available = space.free - _storages.reserved(space);
        // `available` may be negative. Such a storage can still be chosen, since make_room can
        // free space on it at the first flush.
        if (!best || available > best_available) {
            best = &storage;
            best_available = available;
        }
    }
    return best;
}

void ArchiveWriter::add(const Camera& camera, StreamKind kind, AccessUnit&& unit,
                        std::int64_t wall_ms) {
    // The first frame of a stream creates its entry; tick erases it once the camera is gone.
    Stream& stream = _streams[{camera.id, kind}];
    stream.physical_id = camera.physical_id;
    stream.kind = kind;
    Frame frame{std::move(unit), wall_ms};
    // The pause is tested first, so records_now is not asked while it lasts.
    if (_paused || !records_now(camera, wall_ms)) {
        if (stream.open) {
            close_chunk(stream, wall_ms);
        }
        if (_paused) {
            // Frames of a pause are lost: recording resumes at the next key frame after it.
            stream.gop.clear();
            stream.gop_bytes = 0;
            return;
        }
        // After a chunk closes in the middle of a GOP, the frames up to the next key frame are
        // dropped here, because `gop` is empty then.
        keep_gop(stream, std::move(frame));
        return;
    }
    if (!stream.open) {
        // Recording starts with the GOP kept so far, or else with the next key frame.
        keep_gop(stream, std::move(frame));
        // The chunk is named after the oldest kept frame, not the current one. If no storage can
        // be opened the GOP stays, and the next frame tries again.
        if (stream.gop.empty() || !open_chunk(stream, stream.gop.front().wall_ms, wall_ms)) {
            return;
        }
        // The current frame is already the last one in `gop`, so it must not be appended a second
        // time.
        for (const auto& kept : stream.gop) {
            append(stream, kept);
        }
        stream.gop.clear();
        stream.gop_bytes = 0;
    } else {
        // At a key frame: a new chunk each minute, or when the archive was deleted under us.
        std::error_code error;
        // Splitting only at key frames keeps each chunk decodable from its first byte, so a chunk
        // runs past a minute until the next key frame. Before the first flush there is no file
        // yet, and `written > 0` keeps that from being taken for a deleted archive.
        if (frame.unit.key &&
            (wall_ms - stream.start_ms >= CHUNK_MS ||
             (stream.written > 0 && !std::filesystem::exists(stream.chunk_file, error)))) {
            close_chunk(stream, wall_ms);
            if (!open_chunk(stream, wall_ms, wall_ms)) {
                // This key frame is lost, and with `gop` empty recording waits for the following
                // one.
                return;
            }
        }
        append(stream, frame);
    }
    // Smaller amounts wait for tick.
    if (stream.chunk_buffer.size() >= FLUSH_BYTES) {
        flush(stream, wall_ms);
    }
}

// Keeps the invariant that `gop` is empty or starts with a key frame, and that `gop_bytes` is the
// sum of its frames. A key frame therefore replaces everything before it.
void ArchiveWriter::keep_gop(Stream& stream, Frame&& frame) {
    if (frame.unit.key) {
        stream.gop.clear();
        stream.gop_bytes = 0;
    } else if (stream.gop.empty()) {
        return;  // nothing to decode it from
    }
    stream.gop_bytes += frame.unit.data.size();
    if (stream.gop_bytes > MAX_GOP_BYTES) {
        stream.gop.clear();  // a GOP this long is not kept: recording waits for a key frame
        stream.gop_bytes = 0;
        return;
    }
    // `frame` is moved from here, so its size has to be added before this line.
    stream.gop.push_back(std::move(frame));
}

// Prepares the stream's fields and the directory only; the files themselves are created by the
// first flush. On failure the stream is left as it was, not open.
bool ArchiveWriter::open_chunk(Stream& stream, std::int64_t start_ms, std::int64_t now_ms) {
    const Storage* storage = choose_storage();
    if (!storage) {
        return false;
    }
    const auto dir = camera_dir(*storage, stream.kind, stream.physical_id);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        report_failure(*storage, "cannot create " + dir.string() + ": " + error.message(), now_ms,
                       error == std::errc::no_space_on_device ? "storageFull" : "storageIoError");
        return false;
    }
    // A name is never reused: appending to an old chunk would break its index.
    while (std::filesystem::exists(dir / (std::to_string(start_ms) + ".chunk"), error)) {
        ++start_ms;
    }
    stream.open = true;
    stream.storage_id = storage->storage_id;
    stream.chunk_file = dir / (std::to_string(start_ms) + ".chunk");
    stream.index_file = dir / (std::to_string(start_ms) + ".index");
    stream.start_ms = start_ms;
    stream.size = 0;
    stream.written = 0;
    stream.chunk_buffer.clear();
    stream.index_buffer.clear();
    return true;
}

void ArchiveWriter::append(Stream& stream, const Frame& frame) {
    const auto size = static_cast<std::int64_t>(frame.unit.data.size());
    // The offset is the size before this frame is added: frames of 900 and 100 bytes in a new
    // chunk get offsets 0 and 900, and the size ends at 1000.
    append_index_line(stream.index_buffer,
                      {frame.wall_ms, frame.unit.pts_us, stream.size, size, frame.unit.key});
    stream.chunk_buffer += frame.unit.data;
    stream.size += size;
}

// Writes the buffered frames: the chunk's bytes first, then their index lines, so that an index
// never points past its chunk. A failure closes the chunk; the next key frame starts another.
void ArchiveWriter::flush(Stream& stream, std::int64_t now_ms) {
    if (!stream.open || stream.chunk_buffer.empty()) {
        return;
    }
    const Storage* storage = find_storage(stream.storage_id);
    const auto bytes =
        static_cast<std::int64_t>(stream.chunk_buffer.size() + stream.index_buffer.size());
    // The storage is gone from the list, so the buffered frames are given up, with no event
    // because there is no storage to name in it.
    if (!storage) {
        stream.open = false;
        return;
    }
    if (!make_room(*storage, stream.physical_id, bytes)) {
        // A full disk: nothing is written, and the server says so, as it does for a write that
        // fails with ENOSPC.
        stream.open = false;
        report_failure(*storage, "no room above the reserve for " + stream.chunk_file.string(),
                       now_ms, "storageFull");
        return;
    }
    // Only the first flush may create the files. Later ones then fail with ENOENT when the archive
    // was deleted, instead of starting a chunk without its beginning.
    const bool fresh = stream.written == 0;
    if (!append_to_file(stream.chunk_file, stream.chunk_buffer, fresh) ||
        !append_to_file(stream.index_file, stream.index_buffer, fresh)) {
        // errno has to be read before any other call can change it.
        const int error = errno;
        // A failed write may have left part of the bytes in the file. Closing the chunk means they
        // are not written twice, which would put the later offsets out of step.
        stream.open = false;
        if (error == ENOENT) {
            return;  // the archive was deleted under us
        }
        report_failure(*storage,
                       "cannot write " + stream.chunk_file.string() + ": " + std::strerror(error),
                       now_ms, error == ENOSPC ? "storageFull" : "storageIoError");
        return;
    }
    stream.written = stream.size;
    stream.chunk_buffer.clear();
    stream.index_buffer.clear();
}

void ArchiveWriter::close_chunk(Stream& stream, std::int64_t now_ms) {
    flush(stream, now_ms);
    // flush returns at once for a stream that is not open, so this has to come after it.
    stream.open = false;
}

void ArchiveWriter::tick(std::int64_t now_ms) {
    for (auto it = _streams.begin(); it != _streams.end();) {
        const Camera* camera = _cameras.find(it->first.first);
        if (!camera) {
            // The last frames are written before the entry is erased, since the buffers go with
            // it.
            flush(it->second, now_ms);
            it = _streams.erase(it);
            continue;
        }
        // add closes a chunk only when a frame arrives; this also covers a camera whose stream has
        // gone silent.
        if (it->second.open && (_paused || !records_now(*camera, now_ms))) {
            close_chunk(it->second, now_ms);
        }
        flush(it->second, now_ms);
        ++it;
    }
    std::erase_if(_recording, [&](const auto& entry) { return !_cameras.find(entry.first); });
}

std::set<std::filesystem::path> ArchiveWriter::open_chunk_files() const {
    std::set<std::filesystem::path> files;
    for (const auto& [key, stream] : _streams) {
        if (stream.open) {
            files.insert(stream.chunk_file);
        }
    }
    return files;
}

// Deletes the camera's oldest chunks, then the storage's oldest chunks of any camera, until
// `bytes` fit above the reserve; false when they still do not (open chunks are never deleted).
bool ArchiveWriter::make_room(const Storage& storage, const std::string& physical_id,
                              std::int64_t bytes) {
    std::set<std::filesystem::path> open;
    // Up to 16 deletions, with one more pass that only measures the result of the last. A removal
    // that fails counts too, so the loop ends even when nothing can be deleted.
    for (int deleted = 0; deleted <= MAX_DELETIONS_PER_FLUSH; ++deleted) {
        const StorageSpace space = _storages.space(storage);
        if (space.free - bytes >= _storages.reserved(space)) {
            return true;
        }
        if (deleted == MAX_DELETIONS_PER_FLUSH) {
            break;
        }
        // The list of open files is put together only once space is short, so the usual flush does
        // not pay for it.
        if (open.empty()) {
            open = open_chunk_files();
        }
        // The directories are read again on each pass, so chunks already deleted drop out.
        std::vector<std::pair<std::int64_t, std::filesystem::path>> candidates;
        for (const StreamKind kind : {StreamKind::primary, StreamKind::secondary}) {
            for (auto& chunk : chunks_in(camera_dir(storage, kind, physical_id))) {
                candidates.push_back(std::move(chunk));
            }
        }
        // Removing a chunk still being written would end that recording; this includes the one the
        // room is being made for.
        std::erase_if(candidates, [&](const auto& chunk) { return open.contains(chunk.second); });
        if (candidates.empty()) {
            std::error_code error;
            for (const StreamKind kind : {StreamKind::primary, StreamKind::secondary}) {
                const auto quality = _storages.archive_dir(storage) / quality_dir(kind);
                for (const auto& camera : std::filesystem::directory_iterator(quality, error)) {
                    for (auto& chunk : chunks_in(camera.path())) {
                        if (!open.contains(chunk.second)) {
                            candidates.push_back(std::move(chunk));
                        }
                    }
                }
            }
        }
        if (candidates.empty()) {
            break;
        }
        // Pairs compare by start time first, so this is the oldest chunk of either quality.
        const auto oldest = std::min_element(candidates.begin(), candidates.end());
        log_line("storage " + storage.url + " low on space: deleting " + oldest->second.string());
        remove_chunk(oldest->second);
    }
    return false;
}

void ArchiveWriter::report_failure(const Storage& storage, const std::string& what,
                                   std::int64_t now_ms, const char* reason) {
    // A new entry is 0, which stands for no failure so far. After a failure at 50,000 one at
    // 58,000 is dropped and one at 60,000 is reported. Dropped ones do not move the time, so a
    // lasting fault is reported again and again.
    auto& last = _last_failure_ms[storage.storage_id];
    if (last != 0 && now_ms - last < FAILURE_EVENT_INTERVAL_MS) {
        return;
    }
    last = now_ms;
    log_line("storage failure: " + what);
    _events.add({now_ms * 1000, "storageFailureEvent", storage.storage_id, 1, reason,
                 "Archive write failed on " + storage.url});
}

std::vector<RecordedPeriod> ArchiveWriter::periods(const Camera& camera,
                                                   std::int64_t now_ms) const {
    std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
    for (const auto& storage : _storages.storages()) {
        for (const auto& span :
             read_chunk_spans(camera_dir(storage, StreamKind::primary, camera.physical_id))) {
            chunks.push_back(span);
        }
    }
    // Each directory comes sorted, but the storages one after another do not, and merge_chunks
    // needs one sorted list. A recording that moved to another storage can thus still form one
    // period.
    std::sort(chunks.begin(), chunks.end());
    return merge_chunks(chunks, is_recording(camera), now_ms);
}

std::vector<std::filesystem::path> ArchiveWriter::stream_dirs(const Camera& camera,
                                                              StreamKind stream) const {
    std::vector<std::filesystem::path> dirs;
    for (const auto& storage : _storages.storages()) {
        // Storages are listed whether or not the camera has a directory there, so a returned path
        // may not exist.
        dirs.push_back(camera_dir(storage, stream, camera.physical_id));
    }
    return dirs;
}

}  // namespace standin
