#pragma once
// Storage failures the server has reported during a measurement.

#include "quarvel/api/server_api.h"

namespace quarvel {

// The summed aggregationCount of the server's "storageFailureEvent" events since
// `start_timestamp_ms` (ms since the epoch). Throws ServerApiError when the server answers
// the events request with an error, KeyError or ValueError for an event it cannot read.
long long _count_storage_failures(ServerApi& api, long long start_timestamp_ms);

}  // namespace quarvel
