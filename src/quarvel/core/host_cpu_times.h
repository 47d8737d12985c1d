#pragma once
// The host's own CPU times, from its /proc/stat: what the run reads to tell whether the host
// itself was saturated while a load test measured.

#include <functional>
#include <optional>
#include <string_view>

namespace quarvel {

struct HostCpuTimes {
    // CPU seconds since boot, summed over the host's CPUs. Busy: user, system, irq, softirq
    // and steal time. Time of work at lowered priority (nice) counts as idle here: it yields
    // to the load tools, so it does not hold them up.
    double busy_s = 0;
    double total_s = 0;  // busy, nice, idle and iowait time

    // The busy share of the time since `prev`; absent when less than one CPU second passed
    // (too few clock ticks to tell) or the counters went back.
    std::optional<double> usage_since(const HostCpuTimes& prev) const;
};

// The times of the summary line ("cpu  user nice system idle ...") of a /proc/stat text,
// whose figures are clock ticks; absent when there is no such line with at least the first
// four figures.
std::optional<HostCpuTimes> _parse_host_cpu_times(std::string_view proc_stat,
                                                  long ticks_per_second);

// Reads the host's times now (/proc/stat; GetSystemTimes on Windows); absent when they cannot
// be read or parsed.
std::optional<HostCpuTimes> read_host_cpu_times();

using HostCpuTimesReader = std::function<std::optional<HostCpuTimes>()>;

}  // namespace quarvel
