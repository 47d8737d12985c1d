#include <windows.h>

#include "quarvel/core/host_cpu_times.h"

namespace quarvel {
namespace {

double seconds_of(const FILETIME& time) {
    ULARGE_INTEGER value;
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
    return static_cast<double>(value.QuadPart) / 1e7;  // 100 ns units
}

}  // namespace

// Summed over the host's CPUs. Kernel time includes idle time. Windows does not tell time at
// lowered priority apart, so it counts as busy here.
std::optional<HostCpuTimes> read_host_cpu_times() {
    FILETIME idle;
    FILETIME kernel;
    FILETIME user;
    if (!GetSystemTimes(&idle, &kernel, &user)) {
        return std::nullopt;
    }
    const double total = seconds_of(kernel) + seconds_of(user);
    return HostCpuTimes{total - seconds_of(idle), total};
}

}  // namespace quarvel
