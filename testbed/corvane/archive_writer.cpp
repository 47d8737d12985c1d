#include "archive_writer.h"

#include "ids.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>

namespace standin {
namespace {

constexpr std::int64_t CONTINUATION_GAP_MS = 2000;
constexpr std::int64_t FAILURE_EVENT_INTERVAL_MS = 10'000;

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
    if (name == "." || name == "..") {
        name = "_";
    }
    return name;
}

std::int64_t chunk_start(const std::filesystem::path& file) {
    if (file.extension() != ".chunk") {
        return -1;
    }
    const std::string stem = file.stem().string();
    std::int64_t start = -1;
    const auto [end, error] = std::from_chars(stem.data(), stem.data() + stem.size(), start);
    return error == std::errc{} && end == stem.data() + stem.size() ? start : -1;
}

std::int64_t mtime_ms(const std::filesystem::path& file) {
    std::error_code error;
    const auto time = std::filesystem::last_write_time(file, error);
    if (error) {
        return -1;
    }
    const auto system = std::chrono::file_clock::to_sys(time);
    return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
}

}  // namespace

std::vector<RecordedPeriod> merge_chunks(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& chunks, bool recording,
    std::int64_t now_ms) {
    std::vector<RecordedPeriod> periods;
    std::int64_t period_end = 0;
    for (const auto& [start, last_write] : chunks) {
        const std::int64_t end = std::max(start, last_write);
        if (!periods.empty() && start <= period_end + CONTINUATION_GAP_MS) {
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
        const bool open = recording && now_ms - period_end <= CONTINUATION_GAP_MS + 1000;
        periods.back().duration_ms = open ? -1 : period_end - periods.back().start_ms;
    }
    return periods;
}

bool ArchiveWriter::is_recording(const Camera& camera) const {
    return _storages.initialized() && records_at(camera, std::time(nullptr));
}

std::filesystem::path ArchiveWriter::camera_dir(const Storage& storage,
                                                const Camera& camera) const {
    return _storages.archive_dir(storage) / "hi_quality" / file_name_of(camera.physical_id);
}

const Storage* ArchiveWriter::choose_storage() const {
    const Storage* best = nullptr;
    std::int64_t best_available = 0;
    for (const auto& storage : _storages.storages()) {
        if (!storage.used_for_writing || !storage.accessible) {
            continue;
        }
        const StorageSpace space = _storages.space(storage);
        const std::int64_t available = space.free - _storages.reserved(space);
        if (!best || available > best_available) {
            best = &storage;
            best_available = available;
        }
    }
    return best;
}

void ArchiveWriter::tick(std::int64_t now_ms) {
    if (!_storages.initialized()) {
        return;
    }
    const std::time_t now_s = static_cast<std::time_t>(now_ms / 1000);
    for (const auto& camera : _cameras.cameras()) {
        if (records_at(camera, now_s)) {
            record(camera, now_ms);
        } else {
            _open_chunks.erase(camera.id);
        }
    }
    // Forget chunks of removed cameras.
    std::erase_if(_open_chunks, [&](const auto& entry) { return !_cameras.find(entry.first); });
}

void ArchiveWriter::record(const Camera& camera, std::int64_t now_ms) {
    std::error_code exists_error;
    auto it = _open_chunks.find(camera.id);
    if (it != _open_chunks.end() && (now_ms - it->second.start_ms >= CHUNK_MS ||
                                     !std::filesystem::exists(it->second.file, exists_error))) {
        _open_chunks.erase(it);  // full, or deleted under us (archive cleared)
        it = _open_chunks.end();
    }
    if (it == _open_chunks.end()) {
        const Storage* storage = choose_storage();
        if (!storage) {
            return;
        }
        const auto dir = camera_dir(*storage, camera);
        std::error_code error;
        std::filesystem::create_directories(dir, error);
        if (error) {
            report_failure(*storage, "cannot create " + dir.string() + ": " + error.message(),
                           now_ms);
            return;
        }
        it = _open_chunks
                 .emplace(camera.id, Chunk{dir / (std::to_string(now_ms) + ".chunk"), now_ms})
                 .first;
    }
    const Storage* storage = nullptr;
    for (const auto& s : _storages.storages()) {
        if (it->second.file.string().starts_with(_storages.archive_dir(s).string() + "/")) {
            storage = &s;
        }
    }
    if (!storage || !make_room(*storage, camera)) {
        return;
    }
    std::ofstream out(it->second.file, std::ios::binary | std::ios::app);
    const std::string second(static_cast<std::size_t>(_rate), static_cast<char>(now_ms & 0x7f));
    out.write(second.data(), static_cast<std::streamsize>(second.size()));
    if (!out.flush()) {
        report_failure(*storage,
                       "cannot write " + it->second.file.string() + ": " + std::strerror(errno),
                       now_ms);
        _open_chunks.erase(it);
    }
}

// Drops the camera's oldest closed chunk when this second would eat into the reserve; false when
// there is still no room (nothing is written then, as a server with a full disk would do).
bool ArchiveWriter::make_room(const Storage& storage, const Camera& camera) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const StorageSpace space = _storages.space(storage);
        if (space.free - _rate >= _storages.reserved(space)) {
            return true;
        }
        std::vector<std::filesystem::path> chunks;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator(camera_dir(storage, camera), error)) {
            if (chunk_start(entry.path()) >= 0) {
                chunks.push_back(entry.path());
            }
        }
        if (chunks.size() < 2) {
            return false;
        }
        std::sort(chunks.begin(), chunks.end(),
                  [](const auto& a, const auto& b) { return chunk_start(a) < chunk_start(b); });
        std::filesystem::remove(chunks.front(), error);
    }
    return false;
}

void ArchiveWriter::report_failure(const Storage& storage, const std::string& what,
                                   std::int64_t now_ms) {
    auto& last = _last_failure_ms[storage.storage_id];
    if (last != 0 && now_ms - last < FAILURE_EVENT_INTERVAL_MS) {
        return;
    }
    last = now_ms;
    log_line("storage failure: " + what);
    _events.add({now_ms * 1000, "storageFailureEvent", storage.storage_id, 1, "storageIoError",
                 "Archive write failed on " + storage.url});
}

std::vector<RecordedPeriod> ArchiveWriter::periods(const Camera& camera,
                                                   std::int64_t now_ms) const {
    std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
    for (const auto& storage : _storages.storages()) {
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator(camera_dir(storage, camera), error)) {
            const std::int64_t start = chunk_start(entry.path());
            if (start >= 0) {
                chunks.emplace_back(start, mtime_ms(entry.path()));
            }
        }
    }
    std::sort(chunks.begin(), chunks.end());
    return merge_chunks(chunks, is_recording(camera), now_ms);
}

}  // namespace standin
