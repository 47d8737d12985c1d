#pragma once
// Whether the host itself was the limit over a period of a load test: with its CPUs nearly all
// busy, the virtual cameras, the stream reader and quarvel wait for CPU, and frame drops, stream
// lag or a stalled reader may come from the host rather than the box. A warning only: the
// verdict and the exit status stay the box's.

#include <optional>
#include <string>

#include "quarvel/core/host_cpu_times.h"

namespace quarvel {

// Above this busy share of all the host's CPUs over a period, the period gets the warning.
inline constexpr double HOST_CPU_SATURATION_THRESHOLD = 0.9;

// The warning line for the period between two readings when the host's CPU usage was above
// the threshold; nothing otherwise, or when a reading is absent or no time passed.
std::optional<std::string> _host_saturation_warning(const std::optional<HostCpuTimes>& prev,
                                                    const std::optional<HostCpuTimes>& now);

}  // namespace quarvel
