/*
 * Brackets one time request between two host clock readings, so the duration covers the whole
 * round trip.
 */
#include "quarvel/loadtest/box_time.h"

#include "quarvel/inspection/time_diff.h"

namespace quarvel {

BoxTime _get_box_time_ms(ServerApi& api) {
    double requested_at_s = host_wall_clock_s();
    std::optional<long long> vms_time_ms = api.get_time();
    return {vms_time_ms, host_wall_clock_s() - requested_at_s};
}

}  // namespace quarvel
