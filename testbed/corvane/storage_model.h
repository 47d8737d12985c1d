// The server's video archive storages: directories on the box, each with a persistent storage id
// (var/storages.json). After start every storage reports "beingChecked" for a while; the check then
// makes the directory, proves it writable and lays down the server's archive database
// "{serverId}_media.zvdb". Sizes come from statvfs at every request.
#pragma once

#include "server_settings.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace standin {

struct StorageSpace {
    std::int64_t total = -1;  // -1: unknown (file system not readable)
    std::int64_t free = -1;
};

struct Storage {
    std::string url;
    std::string storage_id;  // braced
    bool used_for_writing = true;
    bool checked = false;
    bool accessible = false;
    std::string problem;  // why it is not accessible
};

class StorageModel {
public:
    using Clock = std::chrono::steady_clock;

    // Throws std::runtime_error when the id file is malformed or cannot be written.
    StorageModel(const ServerSettings& settings, std::filesystem::path ids_file,
                 std::string server_id, Clock::time_point started);

    // Ends the start-up check once its time has come (a no-op before and after). `never` keeps
    // every storage in the check.
    void advance(Clock::time_point now, bool never);
    bool initialized() const { return _checked; }

    // The status list of rest/v*/servers/this/storages/*/status.
    nlohmann::ordered_json status_json(bool integers_as_text) const;

    const std::vector<Storage>& storages() const { return _storages; }
    StorageSpace space(const Storage& storage) const;
    std::int64_t reserved(const StorageSpace& space) const;

    // The archive directory of this server on a storage: "{url}/{serverId}" (braces dropped).
    std::filesystem::path archive_dir(const Storage& storage) const;

private:
    void check(Storage& storage);

    std::int64_t _reserved_setting;
    std::string _server_id;
    Clock::time_point _check_done_at;
    bool _checked = false;
    std::vector<Storage> _storages;
};

}  // namespace standin
