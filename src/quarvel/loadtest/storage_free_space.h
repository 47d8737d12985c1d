#pragma once
// The free space of the server's storages that take recordings, for the archive write rate:
// read before and after a load test, the difference is what the cameras recorded.

#include <optional>

#include "quarvel/api/server_api.h"

namespace quarvel {

// The sum of "freeSpace" over the storages used for writing, in bytes. Absent when the
// request fails or the reply cannot be read: the figure is for sizing only and never ends a
// load test.
std::optional<long long> _writable_storage_free_bytes(ServerApi& api);

}  // namespace quarvel
