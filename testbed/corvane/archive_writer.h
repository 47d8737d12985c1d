// Writes the archive of every recording camera from the access units its streams deliver: per
// camera and stream, one chunk a minute, "{storage}/{serverId}/{hi_quality|low_quality}/
// {physicalId}/{startMs}.chunk" (Annex B access units back to back, starting with a key frame)
// with its "{startMs}.index" (archive_index.h). A camera that does not record keeps its current
// GOP in memory, so that a recording switched on starts with the last key frame. Writes are
// buffered and flushed at least every second. The chunks on disk are the recorded periods that
// ec2/recordedTimePeriods lists, so deleting the archive really deletes the recordings. A storage
// that runs into its reserve loses the camera's (else the storage's) oldest chunks; writes that
// fail, or find no room even then, become storage failure events.
#pragma once

#include "camera_registry.h"
#include "event_log.h"
#include "storage_model.h"
#include "ts_demuxer.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace standin {

enum class StreamKind { primary = 0, secondary = 1 };

// "hi_quality" or "low_quality".
const char* quality_dir(StreamKind stream);

struct RecordedPeriod {
    std::int64_t start_ms = 0;
    std::int64_t duration_ms = 0;  // -1: still being recorded
};

class ArchiveWriter {
public:
    static constexpr std::int64_t CHUNK_MS = 60'000;
    static constexpr std::size_t FLUSH_BYTES = 256 * 1024;
    static constexpr std::size_t MAX_GOP_BYTES = 8u << 20;

    ArchiveWriter(const CameraRegistry& cameras, const StorageModel& storages, EventLog& events)
        : _cameras(cameras), _storages(storages), _events(events) {}
    ~ArchiveWriter();

    // One access unit of the camera's stream, arrived at `wall_ms`.
    void add(const Camera& camera, StreamKind stream, AccessUnit&& unit, std::int64_t wall_ms);

    // Once a second: flushes what is buffered, closes the chunks of cameras that stopped
    // recording and forgets removed cameras.
    void tick(std::int64_t now_ms);

    bool is_recording(const Camera& camera) const;

    // A fault: while paused, nothing is recorded and the frames are lost, so that the
    // recorded periods show a gap.
    void set_paused(bool paused) { _paused = paused; }

    // The camera's recorded periods (of its primary stream), oldest first, from the chunks and
    // indexes on every storage.
    std::vector<RecordedPeriod> periods(const Camera& camera, std::int64_t now_ms) const;

    // The directories that hold the chunks of the camera's stream, one per storage.
    std::vector<std::filesystem::path> stream_dirs(const Camera& camera, StreamKind stream) const;

private:
    struct Frame {
        AccessUnit unit;
        std::int64_t wall_ms = 0;
    };
    struct Stream {
        std::string physical_id;
        StreamKind kind = StreamKind::primary;
        std::vector<Frame> gop;  // since the last key frame, while not recording
        std::size_t gop_bytes = 0;
        bool open = false;  // a chunk is being written
        std::string storage_id;
        std::filesystem::path chunk_file;
        std::filesystem::path index_file;
        std::int64_t start_ms = 0;
        std::int64_t size = 0;     // of the chunk, buffered bytes included
        std::int64_t written = 0;  // of the chunk, on disk
        std::string chunk_buffer;
        std::string index_buffer;
    };
    using StreamKey = std::pair<std::string, StreamKind>;  // camera id, stream

    bool records_now(const Camera& camera, std::int64_t wall_ms);
    void keep_gop(Stream& stream, Frame&& frame);
    bool open_chunk(Stream& stream, std::int64_t start_ms, std::int64_t now_ms);
    void append(Stream& stream, const Frame& frame);
    void flush(Stream& stream, std::int64_t now_ms);
    void close_chunk(Stream& stream, std::int64_t now_ms);
    const Storage* find_storage(const std::string& storage_id) const;
    const Storage* choose_storage() const;
    std::filesystem::path camera_dir(const Storage& storage, StreamKind kind,
                                     const std::string& physical_id) const;
    bool make_room(const Storage& storage, const std::string& physical_id, std::int64_t bytes);
    std::set<std::filesystem::path> open_chunk_files() const;
    // `reason`: the event's reason code, "storageFull" or "storageIoError".
    void report_failure(const Storage& storage, const std::string& what, std::int64_t now_ms,
                        const char* reason);

    const CameraRegistry& _cameras;
    const StorageModel& _storages;
    EventLog& _events;
    std::map<StreamKey, Stream> _streams;
    struct RecordingCache {
        std::uint64_t generation = 0;
        std::time_t second = 0;
        bool value = false;
    };
    std::map<std::string, RecordingCache> _recording;      // by camera id
    std::map<std::string, std::int64_t> _last_failure_ms;  // by storage id
    bool _paused = false;
};

// Merges chunks into periods: a chunk that starts within two seconds of the previous chunk's last
// frame continues its period. `chunks` holds (first, last frame) pairs in ms, sorted by start.
std::vector<RecordedPeriod> merge_chunks(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& chunks, bool recording,
    std::int64_t now_ms);

}  // namespace standin
