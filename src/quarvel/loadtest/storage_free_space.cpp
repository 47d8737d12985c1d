/*
 * Adds up the free space of the storages the server writes to. Reading the reply is kept apart
 * from requesting it: the first function throws on bad data, the second logs the error and returns
 * nothing.
 */
#include "quarvel/loadtest/storage_free_space.h"

#include "quarvel/api/json_reply.h"
#include "quarvel/core/log.h"
#include "quarvel/core/numbers.h"

namespace quarvel {

long long _writable_free_bytes(const nlohmann::json& storage_list) {
    long long free_bytes = 0;
    for (const nlohmann::json& storage : json_list(storage_list, "storages")) {
        const nlohmann::json& writing = json_member(storage, "isUsedForWriting");
        // Anything but a boolean true leaves the storage out, and its freeSpace is then not read
        // at all.
        if (writing.is_boolean() && writing.get<bool>()) {
            free_bytes =
                saturating_add(free_bytes, json_integer(json_member(storage, "freeSpace")));
        }
    }
    return free_bytes;
}

std::optional<long long> _writable_storage_free_bytes(ServerApi& api) {
    try {
        std::optional<nlohmann::json> list = api.get_storage_spaces();
        if (!list) {
            return std::nullopt;
        }
        return _writable_free_bytes(*list);
    } catch (const std::exception& error) {
        log::write(std::string("Cannot read the storages' free space for sizing: ") + error.what());
        return std::nullopt;
    }
}

}  // namespace quarvel
