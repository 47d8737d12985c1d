#pragma once
// Reading the server's storages and checking that one can hold the largest load test.

#include <vector>

#include "quarvel/api/server_api.h"
#include "quarvel/config/config_parser.h"
#include "quarvel/prepare/storage.h"

namespace quarvel {

// Whole mebibytes, rounded down.
long long to_megabytes(long long bytes_count);

// The initialized storages in reply order, never empty: getStoragesMaxAttempts attempts,
// getStoragesAttemptIntervalSeconds apart, until at least one is initialized. A storage whose
// url or server id may not reach a box command is reported and left out.
std::vector<Storage> _get_storages(ServerApi& api, const ConfigParser& ini);

// Bytes of archive the given number of cameras needs; saturates rather than overflows.
long long _archive_space_needed_bytes(long long camera_count, long long seconds_per_camera,
                                      long long bitrate_mbps);

// The first writable storage with that much non-reserved free space passes; BoxStateError
// naming the best candidate otherwise.
void _check_storages(ServerApi& api, const ConfigParser& ini, long long camera_count);

// The same decision over a list already read.
void _check_storage_space(const std::vector<Storage>& storages, long long needed_bytes);

}  // namespace quarvel
