/*
 * Keeps two stream pullers running for each camera whose URL can be pulled, and passes their
 * frames on to the live output and the archive. sync compares the registry with `_pulled` and
 * starts or stops pullers to match; discovered feeds found cameras into the registry and then
 * calls it. Each frame passes through on_frame, which straightens its timestamps and notes its
 * arrival. update_statuses derives Online or Offline from those arrival times alone, not from the
 * state of a connection.
 */
#include "camera_ingest.h"

#include "ids.h"
#include "log.h"

namespace standin {
namespace {

constexpr auto FULL_LOG_INTERVAL = std::chrono::seconds(10);

bool pulled_url(const std::string& url) {
    return parse_camera_url(url, "tcp", false).has_value();
}

// Tells whether the field changed. The registry callbacks return this, so setting the same value
// again does not count as a change.
bool assign(std::string& field, const std::string& value) {
    if (field == value) {
        return false;
    }
    field = value;
    return true;
}

}  // namespace

CameraIngest::CameraIngest(asio::io_context& io, CameraRegistry& cameras, ArchiveWriter& archive,
                           std::int64_t unloop_period_us, IngestTimings timings)
    : _io(io),
      _cameras(cameras),
      _archive(archive),
      _unloop_period_us(unloop_period_us),
      _timings(timings) {
    // No frame has arrived yet, so a status of "Online" kept from an earlier run would be wrong.
    _cameras.update_all(
        [](Camera& camera) { return pulled_url(camera.url) && assign(camera.status, "Offline"); });
}

CameraIngest::~CameraIngest() {
    stop();
}

void CameraIngest::stop() {
    for (auto& [id, pulled] : _pulled) {
        for (auto& stream : pulled.streams) {
            stream->stop();
        }
    }
    _pulled.clear();
}

void CameraIngest::sync() {
    for (auto it = _pulled.begin(); it != _pulled.end();) {
        const Camera* camera = _cameras.find(it->first);
        // A camera whose URL changed is dropped here and started again by the loop below, with the
        // new address.
        if (camera && camera->url == it->second.url) {
            ++it;
            continue;
        }
        log_line("camera " + it->first + ": no longer pulled from " + it->second.url);
        for (auto& stream : it->second.streams) {
            stream->stop();
        }
        it = _pulled.erase(it);
    }
    for (const auto& camera : _cameras.cameras()) {
        const auto endpoint = parse_camera_url(camera.url, "tcp", false);
        if (!endpoint || _pulled.contains(camera.id)) {
            continue;
        }
        Pulled& pulled = _pulled[camera.id];
        pulled.url = camera.url;
        for (const StreamKind kind : {StreamKind::primary, StreamKind::secondary}) {
            const int i = static_cast<int>(kind);
            // A new puller starts with new unlooping state, separate for each stream because their
            // timestamps advance independently.
            pulled.unloopers[i] = PtsUnlooper(_unloop_period_us);
            PullTarget target{endpoint->host, endpoint->port,
                              "/" + endpoint->mac + (i == 0 ? "" : "?stream=1"),
                              endpoint->mac + (i == 0 ? " primary" : " secondary")};
            pulled.streams[i] = std::make_shared<StreamPuller>(
                _io, std::move(target),
                [this, id = camera.id, kind](AccessUnit&& unit) {
                    on_frame(id, kind, std::move(unit));
                },
                _timings.pull);
            pulled.streams[i]->start();
        }
    }
    // A camera just saved as "Online" is not, until its frames arrive.
    update_statuses(Clock::now());
}

void CameraIngest::on_frame(const std::string& camera_id, StreamKind kind, AccessUnit&& unit) {
    const auto it = _pulled.find(camera_id);
    const Camera* camera = _cameras.find(camera_id);
    // A frame can still come in for a camera that was removed or is no longer pulled; it is
    // dropped.
    if (it == _pulled.end() || !camera) {
        return;
    }
    // This comes before publishing and archiving, so both get the same corrected timestamps.
    it->second.unloopers[static_cast<int>(kind)].apply(unit.pts_us, unit.dts_us);
    it->second.last_frame = Clock::now();
    if (!it->second.live) {
        it->second.live = true;
        update_statuses(it->second.last_frame);  // Online at once, so recording starts now
        // The status update works on the registry, so the camera is looked up again instead of
        // trusting the old pointer.
        camera = _cameras.find(camera_id);
    }
    if (_live) {
        _live->publish(camera_id, kind, unit);
    }
    // The unit is moved away here, so the archive has to come last.
    _archive.add(*camera, kind, std::move(unit), now_ms());
}

void CameraIngest::update_statuses(Clock::time_point now) {
    for (auto& [id, pulled] : _pulled) {
        // A default time point means that no frame has come yet. Either stream keeps the camera
        // live, as both set `last_frame`.
        pulled.live = pulled.last_frame != Clock::time_point{} &&
                      now - pulled.last_frame < _timings.offline_after;
    }
    _cameras.update_all([&](Camera& camera) {
        const auto it = _pulled.find(camera.id);
        if (it == _pulled.end()) {
            return false;
        }
        return assign(camera.status, it->second.live ? "Online" : "Offline");
    });
}

void CameraIngest::discovered(const std::vector<CameraEndpoint>& endpoints) {
    std::vector<std::string> macs;
    std::map<std::string, const CameraEndpoint*> by_mac;
    for (const auto& endpoint : endpoints) {
        // The limit applies only to new cameras; a known one still gets its URL updated when the
        // list is full.
        if (!_cameras.find(endpoint.mac) &&
            _cameras.cameras().size() + macs.size() >= MAX_CAMERAS) {
            if (Clock::now() - _full_logged_at >= FULL_LOG_INTERVAL) {
                _full_logged_at = Clock::now();
                log_line("discovery: ignoring camera " + endpoint.mac + ": " +
                         std::to_string(MAX_CAMERAS) + " cameras known already");
            }
            continue;
        }
        // If a camera answers more than once, its first endpoint is used and it is listed once.
        if (by_mac.emplace(endpoint.mac, &endpoint).second) {
            macs.push_back(endpoint.mac);
        }
    }
    if (macs.empty()) {
        return;
    }
    _cameras.discover(macs, [&](Camera& camera) {
        const CameraEndpoint& endpoint = *by_mac.at(camera.physical_id);
        bool changed = assign(camera.mac, camera.physical_id);
        // assign stands before `||` on purpose: the other way round, an earlier change would skip
        // the assignment.
        changed = assign(camera.url, camera_stream_url(endpoint)) || changed;
        changed = assign(camera.discovered_by, "ws-discovery") || changed;
        // Only a camera without a name gets these defaults, so a name given to it later is kept.
        if (camera.name.empty()) {
            camera.name = "FennickLive";
            camera.model = "FennickLive";
            camera.vendor = "virtual";
            camera.type_id = "{f9c03047-72f1-4c04-a929-8538343b6642}";
            changed = true;
        }
        return changed;
    });
    // Starts pullers for the new cameras and restarts those whose URL has just changed.
    sync();
}

}  // namespace standin
