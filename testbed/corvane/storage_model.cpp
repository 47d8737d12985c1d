/*
 * Gives each configured archive storage a lasting id, tests the storages once after start and
 * turns their state into the status list. The constructor settles the ids; advance() is meant to
 * be called repeatedly and runs check() over the storages when the delay has passed. Until then
 * they count as unchecked and offline, though their sizes are already reported. The flags set by
 * check() then decide what status_json() shows.
 */
#include "storage_model.h"

#include "ids.h"
#include "json_file.h"
#include "log.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace standin {

StorageModel::StorageModel(const ServerSettings& settings, std::filesystem::path ids_file,
                           std::string server_id, Clock::time_point started)
    : _reserved_setting(settings.reserved_space_bytes),
      _server_id(std::move(server_id)),
      _check_done_at(started + std::chrono::seconds(settings.storage_check_seconds)) {
    // Ids are keyed by URL and no entry is removed here, so a storage dropped from the settings
    // gets its old id back when it returns. An entry that is not a string is replaced by a new id.
    auto ids = read_json_file(ids_file).value_or(nlohmann::ordered_json::object());
    if (!ids.is_object()) {
        throw std::runtime_error("bad storage id file " + ids_file.string());
    }
    bool new_ids = false;
    for (const auto& setting : settings.storages) {
        Storage storage;
        storage.url = setting.url;
        storage.used_for_writing = setting.used_for_writing;
        const auto it = ids.find(setting.url);
        if (it != ids.end() && it->is_string()) {
            storage.storage_id = it->get<std::string>();
        } else {
            storage.storage_id = random_braced_id();
            // Stored at once, so a second setting with the same URL finds this id instead of
            // drawing another.
            ids[setting.url] = storage.storage_id;
            new_ids = true;
        }
        _storages.push_back(std::move(storage));
    }
    if (new_ids) {
        write_json_file(ids_file, ids);
    }
}

void StorageModel::advance(Clock::time_point now, bool never) {
    // _checked makes this a one-time step: a storage that fails the check stays offline for the
    // life of this object.
    if (_checked || never || now < _check_done_at) {
        return;
    }
    for (auto& storage : _storages) {
        check(storage);
    }
    _checked = true;
}

void StorageModel::check(Storage& storage) {
    storage.checked = true;
    std::error_code error;
    const std::filesystem::path root(storage.url);
    // The error is not looked at here; if the directory could not be made, opening the file below
    // fails and marks the storage.
    std::filesystem::create_directories(root, error);
    const std::filesystem::path database = root / (strip_braces(_server_id) + "_media.zvdb");
    {
        // Append mode creates a missing file but keeps the content of an existing one, so a
        // restart leaves an earlier database intact.
        std::ofstream db(database, std::ios::binary | std::ios::app);
        // A small header, so that deleting the archive removes something real.
        if (db && std::filesystem::file_size(database, error) == 0) {
            db << "corvane archive index\n" << _server_id << "\n";
        }
        storage.accessible = static_cast<bool>(db.flush());
    }
    if (!storage.accessible) {
        storage.problem = "cannot write " + database.string() + ": " + std::strerror(errno);
    } else if (space(storage).total < 0) {
        storage.accessible = false;
        storage.problem = "no file system information";
    }
    log_line("storage " + storage.url + (storage.accessible ? " ready" : ": " + storage.problem));
}

StorageSpace StorageModel::space(const Storage& storage) const {
    struct statvfs fs {};
    if (::statvfs(storage.url.c_str(), &fs) != 0) {
        return {};
    }
    // Block counts are in units of f_frsize. f_bavail counts what unprivileged users may take, so
    // free can be below the file system's raw free space.
    return {static_cast<std::int64_t>(fs.f_blocks) * static_cast<std::int64_t>(fs.f_frsize),
            static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize)};
}

std::int64_t StorageModel::reserved(const StorageSpace& space) const {
    if (_reserved_setting >= 0) {
        return _reserved_setting;
    }
    // A negative setting means automatic: one twentieth of the total, so 1,000,000 bytes reserve
    // 50,000. An unknown total (-1) reserves 0.
    return space.total > 0 ? space.total / 20 : 0;
}

std::filesystem::path StorageModel::archive_dir(const Storage& storage) const {
    return std::filesystem::path(storage.url) / strip_braces(_server_id);
}

nlohmann::ordered_json StorageModel::status_json(bool integers_as_text) const {
    auto number = [&](std::int64_t value) -> nlohmann::ordered_json {
        if (integers_as_text) {
            return std::to_string(value);
        }
        return value;
    };
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& storage : _storages) {
        // Only a storage that failed its check is reported with -1 sizes; one still waiting for it
        // is measured already.
        const StorageSpace sizes =
            storage.accessible || !storage.checked ? space(storage) : StorageSpace{};
        const bool online = storage.checked && storage.accessible;
        nlohmann::ordered_json entry;
        entry["url"] = storage.url;
        entry["storageId"] = storage.storage_id;
        entry["serverId"] = _server_id;
        entry["storageType"] = "local";
        entry["totalSpace"] = number(sizes.total);
        entry["freeSpace"] = number(sizes.free);
        entry["reservedSpace"] = number(reserved(sizes));
        entry["isExternal"] = false;
        entry["isWritable"] = online;
        entry["isUsedForWriting"] = storage.used_for_writing && online;
        entry["isBackup"] = false;
        entry["isOnline"] = online;
        entry["storageStatus"] = storage.checked ? "none" : "beingChecked";
        list.push_back(entry);
    }
    return list;
}

}  // namespace standin
