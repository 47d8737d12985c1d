/*
 * Turns a JSON file of fault switches into a struct and keeps it current without a restart. Each
 * call of current() compares the file's stamp with the last loaded and last failed ones, and
 * parses again on a difference. A file that fails to parse leaves the previous switches in force,
 * and a successful load is passed to the change handler.
 */
#include "fault_settings.h"

#include "log.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace standin {

// Starts from a fresh FaultSwitches, so a key taken out of the file falls back to its default.
// Unknown keys are reported in `warnings` without failing; a value of the wrong kind throws.
FaultSwitches parse_fault_switches(const std::string& text, std::string& warnings) {
    // Being listed just prevents the warning: "comment", for one, is accepted and not read below.
    static const std::set<std::string> known = {"replyStatus",
                                                "replyBody",
                                                "stallReplies",
                                                "version",
                                                "pingErrorAsNumber",
                                                "storagesNeverInitialized",
                                                "storageIntegersAsText",
                                                "storageFailureEvents",
                                                "clockOffsetMs",
                                                "recordingPaused",
                                                "storageCheckSeconds",
                                                "stopFails",
                                                "startFails",
                                                "comment"};
    warnings.clear();
    FaultSwitches switches;
    // Blank text counts as no switches. current() also passes empty text when the file is absent,
    // so deleting the file restores the defaults.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        return switches;
    }
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("not JSON: ") + e.what());
    }
    if (!json.is_object()) {
        throw std::runtime_error("not a JSON object");
    }
    try {
        for (const auto& [key, value] : json.items()) {
            if (!known.contains(key)) {
                warnings += (warnings.empty() ? "" : ", ") + key;
            }
        }
        const auto statuses = json.value("replyStatus", nlohmann::json::object());
        for (const auto& [path, status] : statuses.items()) {
            const int code = status.get<int>();
            if (code < 100 || code > 599) {
                // A runtime_error is not a JSON library exception, so it passes the catch below
                // with its message unchanged.
                throw std::runtime_error("status out of range: " + path);
            }
            switches.reply_status[path] = code;
        }
        const auto bodies = json.value("replyBody", nlohmann::json::object());
        for (const auto& [path, body] : bodies.items()) {
            switches.reply_body[path] = body.get<std::string>();
        }
        for (const auto& path : json.value("stallReplies", nlohmann::json::array())) {
            switches.stall_replies.insert(path.get<std::string>());
        }
        // Left untouched when absent, so the default of the struct stays in force.
        if (json.contains("version")) {
            switches.version = json.at("version").get<std::string>();
        }
        switches.ping_error_as_number = json.value("pingErrorAsNumber", false);
        switches.storages_never_initialized = json.value("storagesNeverInitialized", false);
        switches.storage_integers_as_text = json.value("storageIntegersAsText", false);
        switches.storage_failure_events = json.value("storageFailureEvents", 0);
        // The type of the default decides the type returned. A plain 0 would give an int, too
        // small for an offset of 30 days, which is 2592000000 ms.
        switches.clock_offset_ms = json.value("clockOffsetMs", std::int64_t{0});
        switches.recording_paused = json.value("recordingPaused", false);
        if (json.contains("storageCheckSeconds")) {
            switches.storage_check_seconds = json.at("storageCheckSeconds").get<int>();
        }
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("a switch has a value of the wrong kind: ") +
                                 e.what());
    }
    return switches;
}

bool FaultSettings::Stamp::operator==(const Stamp& other) const {
    // Two absent files are equal whatever the other fields hold. The nanoseconds tell apart writes
    // within one second, and the inode shows a file replaced by another of the same size and time.
    return exists == other.exists && (!exists || (mtime.tv_sec == other.mtime.tv_sec &&
                                                  mtime.tv_nsec == other.mtime.tv_nsec &&
                                                  size == other.size && inode == other.inode));
}

const FaultSwitches& FaultSettings::current() {
    struct stat st {};
    Stamp stamp;
    // Any failure of stat() counts as an absent file.
    stamp.exists = ::stat(_path.c_str(), &st) == 0;
    if (stamp.exists) {
        stamp.mtime = st.st_mtim;
        stamp.size = st.st_size;
        stamp.inode = st.st_ino;
    }
    // _seen keeps the first call from matching a _loaded that no load has set yet. Matching
    // _failed skips a file already found bad, so its error is logged once and not on each call.
    if ((_seen && stamp == _loaded) || stamp == _failed) {
        return _switches;
    }

    std::string text;
    // The stamp was taken before this read. If the file changes in between, the next call sees a
    // different stamp and loads it again.
    if (stamp.exists) {
        std::ifstream in(_path);
        std::ostringstream buffer;
        buffer << in.rdbuf();
        text = buffer.str();
    }
    try {
        std::string warnings;
        FaultSwitches parsed = parse_fault_switches(text, warnings);
        if (!warnings.empty()) {
            log_line("fault switches: unknown keys ignored: " + warnings);
        }
        // Assigned after parsing has succeeded, so a throw above leaves the old switches intact.
        _switches = std::move(parsed);
        _seen = true;
        _loaded = stamp;
        _failed.reset();
        log_line(stamp.exists ? "fault switches loaded from " + _path.string()
                              : "no fault switches");
        if (_on_change) {
            // Runs once the new switches and their stamp are in place.
            _on_change(_switches);
        }
    } catch (const std::exception& e) {
        // Remembers the bad version by its stamp; the next change to the file gets a new try.
        _failed = stamp;
        log_line("fault switches: " + _path.string() + " ignored until it changes: " + e.what());
    }
    return _switches;
}

}  // namespace standin
