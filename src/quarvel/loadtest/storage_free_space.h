#pragma once
// The free space of the server's storages that take recordings, for the archive write rate:
// read before and after a load test, the difference is what the cameras recorded.

#include <nlohmann/json.hpp>
#include <optional>

#include "quarvel/api/server_api.h"

namespace quarvel {

// The sum of "freeSpace" over the storages of a storage status list (the reply as
// get_storage_spaces reads it) that are used for writing, in bytes. The numbers are the
// server's: a sum beyond the range of long long gives its nearest end. Throws for a storage
// without "freeSpace" or with one that is no whole number (ValueError, KeyError).
long long _writable_free_bytes(const nlohmann::json& storage_list);

// The sum of "freeSpace" over the storages used for writing, in bytes. Absent when the
// request fails or the reply cannot be read: the figure is for sizing only and never ends a
// load test.
std::optional<long long> _writable_storage_free_bytes(ServerApi& api);

}  // namespace quarvel
