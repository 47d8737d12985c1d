/*
 * Parses the summary line of /proc/stat into busy and total CPU seconds, and computes the busy
 * share between two such snapshots.
 */
#include "quarvel/core/host_cpu_times.h"

#include <algorithm>
#include <charconv>

namespace quarvel {
namespace {

// Figures of the line in their order: user nice system idle iowait irq softirq steal. Later
// ones (guest time) are already part of user and nice.
constexpr int FIGURES = 8;
constexpr int REQUIRED_FIGURES = 4;  // kernels before 2.6 stop after idle
enum Figure { USER, NICE, SYSTEM, IDLE, IOWAIT, IRQ, SOFTIRQ, STEAL };

}  // namespace

std::optional<double> HostCpuTimes::usage_since(const HostCpuTimes& prev) const {
    const double busy = busy_s - prev.busy_s;
    const double total = total_s - prev.total_s;
    // The first test also rules out a division by zero. With 3 busy seconds out of 12 the result
    // is 0.25.
    if (total < 1 || busy < 0 || busy > total) {
        return std::nullopt;
    }
    return busy / total;
}

// At 100 ticks per second, "cpu  400 50 100 800 50" has 500 busy ticks and 1400 in total, giving 5
// s and 14 s.
std::optional<HostCpuTimes> _parse_host_cpu_times(std::string_view proc_stat,
                                                  long ticks_per_second) {
    if (ticks_per_second <= 0) {
        return std::nullopt;
    }
    while (!proc_stat.empty()) {
        std::string_view line = proc_stat.substr(0, proc_stat.find('\n'));
        // The last line may lack its newline; std::min keeps the cut within the text.
        proc_stat.remove_prefix(std::min(proc_stat.size(), line.size() + 1));
        // The blank after "cpu" leaves out the lines of single CPUs, such as "cpu0".
        if (!line.starts_with("cpu ")) {
            continue;
        }
        // Figures that an older kernel leaves out stay 0 and add nothing to the sums.
        unsigned long long figures[FIGURES] = {};
        int count = 0;
        const char* p = line.data() + 4;
        const char* end = line.data() + line.size();
        while (count < FIGURES) {
            while (p < end && *p == ' ') {
                ++p;
            }
            if (p == end) {
                break;
            }
            auto [next, error] = std::from_chars(p, end, figures[count]);
            // Rejects a number that overflows or has other characters attached, such as "12x".
            if (error != std::errc() || (next < end && *next != ' ')) {
                return std::nullopt;
            }
            p = next;
            ++count;
        }
        if (count < REQUIRED_FIGURES) {
            return std::nullopt;
        }
        const unsigned long long busy =
            figures[USER] + figures[SYSTEM] + figures[IRQ] + figures[SOFTIRQ] + figures[STEAL];
        const unsigned long long total = busy + figures[NICE] + figures[IDLE] + figures[IOWAIT];
        const auto ticks = static_cast<double>(ticks_per_second);
        return HostCpuTimes{static_cast<double>(busy) / ticks, static_cast<double>(total) / ticks};
    }
    return std::nullopt;
}

}  // namespace quarvel
