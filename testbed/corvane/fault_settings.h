// Faults a test switches on in etc/standin-faults.json of the installation (absent: no faults).
// The file is read again whenever it changes, so a test may flip a switch while the server runs.
// Switches (all optional; see testbed/corvane/README.md):
//   "replyStatus": {"api/ping": 500}       that endpoint answers only this status
//   "replyBody": {"api/getTime": "..."}    that endpoint answers 200 with this body
//   "stallReplies": ["api/getEvents"]      that endpoint reads the request and never answers
//   "version": "4.4.0.1"                   the version api/moduleInformation reports
//   "pingErrorAsNumber": true              api/ping answers "error": 0 instead of "0"
//   "storagesNeverInitialized": true       storages stay "beingChecked"
//   "storageIntegersAsText": true          storage sizes as decimal texts
//   "storageFailureEvents": N              each change of the file adds one storage failure
//                                          event with aggregationCount N
//   "clockOffsetMs": N                     api/getTime runs N ms ahead of the box's clock
//   "storageCheckSeconds": N               (read at start) overrides the install's value
//   "recordingPaused": true                nothing is recorded while it is set
//   "stopFails", "startFails": true        read by the init script: the command fails
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace standin {

struct FaultSwitches {
    std::map<std::string, int> reply_status;
    std::map<std::string, std::string> reply_body;
    std::set<std::string> stall_replies;
    std::optional<std::string> version;
    bool ping_error_as_number = false;
    bool storages_never_initialized = false;
    bool storage_integers_as_text = false;
    int storage_failure_events = 0;
    std::int64_t clock_offset_ms = 0;
    std::optional<int> storage_check_seconds;
    bool recording_paused = false;
};

// Parses the file's text. Throws std::runtime_error on a malformed file; unknown keys are named in
// `warnings` (a misspelt switch would otherwise silently do nothing).
FaultSwitches parse_fault_switches(const std::string& text, std::string& warnings);

class FaultSettings {
public:
    using ChangeHandler = std::function<void(const FaultSwitches&)>;

    explicit FaultSettings(std::filesystem::path path) : _path(std::move(path)) {}

    // Called after every successful (re)load, with the new switches.
    void on_change(ChangeHandler handler) { _on_change = std::move(handler); }

    // The switches of the file as it is now. A file that fails to parse keeps the previous
    // switches (it may be half written) and is tried again on the next call.
    const FaultSwitches& current();

private:
    std::filesystem::path _path;
    FaultSwitches _switches;
    ChangeHandler _on_change;
    struct Stamp {
        bool exists = false;
        struct timespec mtime {};
        off_t size = 0;
        ino_t inode = 0;
        bool operator==(const Stamp& other) const;
    };
    bool _seen = false;
    Stamp _loaded;                 // of the file the switches came from
    std::optional<Stamp> _failed;  // of a file that did not parse: not parsed and logged again
};

}  // namespace standin
