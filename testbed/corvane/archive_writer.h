// Writes the archive of every recording camera: one chunk file per minute and camera under
// "{storage}/{serverId}/hi_quality/{physicalId}/{startMs}.chunk", growing by the configured rate
// each second. The chunks on disk are the recorded periods that ec2/recordedTimePeriods lists, so
// deleting the archive really deletes the recordings. Full storages rotate out a camera's oldest
// chunk; failed writes become storage failure events.
#pragma once

#include "camera_registry.h"
#include "event_log.h"
#include "storage_model.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace standin {

struct RecordedPeriod {
    std::int64_t start_ms = 0;
    std::int64_t duration_ms = 0;  // -1: still being recorded
};

class ArchiveWriter {
public:
    static constexpr std::int64_t CHUNK_MS = 60'000;

    ArchiveWriter(const CameraRegistry& cameras, const StorageModel& storages, EventLog& events,
                  std::int64_t bytes_per_second)
        : _cameras(cameras), _storages(storages), _events(events), _rate(bytes_per_second) {}

    // One second of recording for every camera that records now.
    void tick(std::int64_t now_ms);

    bool is_recording(const Camera& camera) const;

    // The camera's recorded periods, oldest first, from the chunks on every storage.
    std::vector<RecordedPeriod> periods(const Camera& camera, std::int64_t now_ms) const;

private:
    struct Chunk {
        std::filesystem::path file;
        std::int64_t start_ms = 0;
    };

    std::filesystem::path camera_dir(const Storage& storage, const Camera& camera) const;
    const Storage* choose_storage() const;
    void record(const Camera& camera, std::int64_t now_ms);
    bool make_room(const Storage& storage, const Camera& camera);
    void report_failure(const Storage& storage, const std::string& what, std::int64_t now_ms);

    const CameraRegistry& _cameras;
    const StorageModel& _storages;
    EventLog& _events;
    std::int64_t _rate;
    std::map<std::string, Chunk> _open_chunks;             // by camera id
    std::map<std::string, std::int64_t> _last_failure_ms;  // by storage id
};

// Merges chunks into periods: a chunk that starts within two seconds of the previous chunk's last
// write continues its period. `chunks` holds (start, last write) pairs in ms, sorted by start.
std::vector<RecordedPeriod> merge_chunks(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& chunks, bool recording,
    std::int64_t now_ms);

}  // namespace standin
