#pragma once
// The end of a load test: the hang check, the statistics block, and the verdict.

#include <functional>

#include "quarvel/loadtest/measurement_loop.h"

namespace quarvel {

// The time without frames after which the streams count as hung at the end of a load test.
inline constexpr double STREAM_HANG_LIMIT_S = 5;

// Throws FennickStreamingIssue, reporting nothing, when no frame came for more than
// STREAM_HANG_LIMIT_S; otherwise reports the statistics and either throws a QuarvelIssue
// carrying the collected issues or reports the success line. A program error of
// `read_ram_free_bytes` becomes one more issue; any other failure of it is thrown.
void _conclude_load_test(const MeasurementResult& measurement, const MeasurementContext& context,
                         const std::function<long long()>& read_ram_free_bytes);

}  // namespace quarvel
