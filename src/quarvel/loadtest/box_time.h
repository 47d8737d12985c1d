#pragma once
// The server's clock, read through the API, with the time the request took.

#include <optional>

#include "quarvel/api/server_api.h"

namespace quarvel {

struct BoxTime {
    std::optional<long long> vms_time_ms;  // absent when the reply carries no time
    double request_duration_s = 0;         // on the host's clock
};

// Throws the API client's errors.
BoxTime _get_box_time_ms(ServerApi& api);

}  // namespace quarvel
