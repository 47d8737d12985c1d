/*
 * Reads the server's storages until at least one is ready for use, then checks whether a writable
 * one has room for the archive that a number of cameras would produce. The need is worked out from
 * settings as a bitrate over time, and the check compares it with free space minus the reserve.
 * Attempts are repeated only while the reply holds no usable storage; a failed request, an absent
 * reply or a malformed entry ends the listing at once with an error.
 */
#include "quarvel/prepare/storage_list.h"

#include <limits>
#include <optional>
#include <set>
#include <string>

#include "quarvel/core/errors.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/log.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/report.h"
#include "quarvel/prepare/storage_path_check.h"

namespace quarvel {
namespace {

std::optional<nlohmann::json> request_storages(ServerApi& api) {
    try {
        return api.get_storage_spaces();
    } catch (const std::exception&) {
        throw ServerApiError("Unable to get Server Storages via REST HTTP: request failed.",
                             std::current_exception());
    }
}

// A storage that may not reach a box command is reported once per listing (not at every
// attempt) and left out: neither cleared nor counted for space.
bool usable(const Storage& storage, std::set<std::string>& reported) {
    auto reason = _unsafe_storage_reason(storage);
    if (!reason) {
        return true;
    }
    std::string message = "Ignoring Storage " + quoted(storage.url) + ": " + *reason + ".";
    // insert tells whether the message is new. The text holds both url and reason, so the same
    // storage is reported again if its reason changes between attempts.
    if (reported.insert(message).second) {
        report(message);
    }
    return false;
}

std::vector<Storage> initialized_storages(const nlohmann::json& reply,
                                          std::set<std::string>& reported) {
    std::vector<Storage> storages;
    for (const nlohmann::json& entry : reply) {
        // The constructor throws on a malformed entry, so one bad entry discards the whole reply,
        // its good entries included.
        Storage storage(entry);
        // Readiness is tested first, so a storage that is still uninitialized is not reported as
        // ignored.
        if (storage.initialized && usable(storage, reported)) {
            storages.push_back(std::move(storage));
        }
    }
    return storages;
}

std::string megabytes(long long bytes_count) {
    return std::to_string(to_megabytes(bytes_count));
}

}  // namespace

long long to_megabytes(long long bytes_count) {
    // Rounded down also for negative amounts (a storage whose reserve exceeds its free space).
    long long quotient = bytes_count / 1048576;
    // Division truncates towards zero, so a negative remainder needs one less: -1 gives 0 - 1 =
    // -1, while -1048576 has remainder 0 and stays at -1.
    return (bytes_count % 1048576 < 0) ? quotient - 1 : quotient;
}

std::vector<Storage> _get_storages(ServerApi& api, const ConfigParser& ini) {
    const long long max_attempts = ini.integer("getStoragesMaxAttempts");
    const long long interval_s = ini.integer("getStoragesAttemptIntervalSeconds");
    // Kept outside the loop so that the attempts share it; otherwise an ignored storage would be
    // reported again on each one.
    std::set<std::string> reported;
    for (long long attempt = 1; attempt <= max_attempts; ++attempt) {
        log::write("Try to get Storages, attempt #" + std::to_string(attempt) + "...");
        std::optional<nlohmann::json> reply = request_storages(api);
        if (!reply) {
            throw ServerApiError("Unable to get Server Storages via REST HTTP: invalid reply.");
        }
        std::vector<Storage> storages = initialized_storages(*reply, reported);
        if (!storages.empty()) {
            return storages;
        }
        interruptible_sleep(static_cast<double>(interval_s));
    }
    throw ServerApiError(
        "Unable to get Server Storages via REST HTTP: no Storages are initialized.");
}

long long _archive_space_needed_bytes(long long camera_count, long long seconds_per_camera,
                                      long long bitrate_mbps) {
    long long product = 0;
    // Each step multiplies the previous product and stops at the first overflow. For 10 cameras,
    // 60 s and 8 Mbps the product is 4,800,000,000 bits, which the division by 8 turns into
    // 600,000,000 bytes.
    if (__builtin_mul_overflow(camera_count, seconds_per_camera, &product) ||
        __builtin_mul_overflow(product, bitrate_mbps, &product) ||
        __builtin_mul_overflow(product, 1000000LL, &product)) {
        return std::numeric_limits<long long>::max();
    }
    return product / 8;
}

void _check_storage_space(const std::vector<Storage>& storages, long long needed_bytes) {
    const Storage* best = nullptr;
    // Starting at zero keeps a storage with nothing to spare from becoming the candidate: 500 free
    // with 600 reserved gives -100 and leaves best null.
    long long largest_available = 0;
    for (const Storage& storage : storages) {
        if (!storage.is_used_for_writing) {
            continue;
        }
        long long available = storage.free_space - storage.reserved_space;
        if (available > largest_available) {
            best = &storage;
            largest_available = available;
        }
        // The first storage that fits ends the check, so the best candidate matters only for the
        // error text.
        if (available >= needed_bytes) {
            return;
        }
    }
    std::string message = "Server has no video archive Storage with at least " +
                          megabytes(needed_bytes) + " MB of non-reserved free space.";
    if (best) {
        message += " The best Storage candidate is " + quoted(best->url) + ": capacity " +
                   megabytes(best->capacity) + " MB; " + megabytes(best->free_space) +
                   " MB free, of which " + megabytes(best->reserved_space) +
                   " MB reserved, thus giving " + megabytes(largest_available) + " MB available.";
    } else {
        message += " No writable Storage has any non-reserved free space.";
    }
    throw BoxStateError(message);
}

void _check_storages(ServerApi& api, const ConfigParser& ini, long long camera_count) {
    long long needed = _archive_space_needed_bytes(
        camera_count, ini.integer("minimumArchiveFreeSpacePerCameraSeconds"),
        ini.integer("archiveBitratePerCameraMbps"));
    _check_storage_space(_get_storages(api, ini), needed);
}

}  // namespace quarvel
