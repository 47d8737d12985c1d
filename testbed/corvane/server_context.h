// Everything one running server holds, shared by the routes: its settings and fault switches, its
// identity, sessions, cameras, storages, archive and event log.
#pragma once

#include "archive_writer.h"
#include "camera_registry.h"
#include "event_log.h"
#include "fault_settings.h"
#include "server_settings.h"
#include "session_store.h"
#include "storage_model.h"

#include <chrono>
#include <map>
#include <string>

namespace standin {

// The server's id, made at first start and kept in var/server.json.
std::string load_or_make_server_id(const std::filesystem::path& data_dir);

class ServerContext {
public:
    // Reads (or creates) the state files under the settings' data directory. Throws
    // std::runtime_error when one is malformed or cannot be written.
    ServerContext(ServerSettings settings, std::chrono::steady_clock::time_point started);

    // Moves time-driven state on: the storage check.
    void advance();

    ServerSettings settings;
    std::string server_id;   // braced
    std::string runtime_id;  // braced, new at every start
    std::string server_name;
    FaultSettings faults;
    SessionStore sessions;
    CameraRegistry cameras;
    EventLog events;
    StorageModel storages;
    ArchiveWriter archive;
    std::map<std::string, std::string> ini_settings;  // "{section}.{key}" of the settings dir
};

}  // namespace standin
