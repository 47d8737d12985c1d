#pragma once
// The box's CPU times at one moment, from /proc/uptime, and the usage between two readings.

#include <optional>

#include "quarvel/box/box_connection.h"

namespace quarvel {

struct BoxCpuTimes {
    double uptime_s = 0;     // the box's uptime
    double busy_time_s = 0;  // seconds of that uptime during which an average CPU was busy

    // Reads the times now. Throws BoxFileContentError for "/proc/uptime" when the command
    // fails or its output does not parse.
    static BoxCpuTimes read(const BoxConnection& box, int cpu_cores);

    // The busy share of the time since `prev`, at most 1; absent when no time passed.
    std::optional<double> cpu_usage(const BoxCpuTimes& prev) const;
};

}  // namespace quarvel
