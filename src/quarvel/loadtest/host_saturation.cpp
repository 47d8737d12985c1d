/*
 * Builds a warning line from two host CPU readings when the usage between them is above the
 * threshold; a missing reading, an unavailable usage or one of exactly 0.9 gives no warning.
 */
#include "quarvel/loadtest/host_saturation.h"

#include "quarvel/loadtest/sample_evaluation.h"

namespace quarvel {

std::optional<std::string> _host_saturation_warning(const std::optional<HostCpuTimes>& prev,
                                                    const std::optional<HostCpuTimes>& now) {
    if (!prev || !now) {
        return std::nullopt;
    }
    std::optional<double> usage = now->usage_since(*prev);
    if (!usage || *usage <= HOST_CPU_SATURATION_THRESHOLD) {
        return std::nullopt;
    }
    return "    WARNING: Host CPU usage: " + _percent_rounded(*usage) +
           ". The host is overloaded, it can affect test results: the limit found may be the "
           "host's, not the box's.";
}

}  // namespace quarvel
