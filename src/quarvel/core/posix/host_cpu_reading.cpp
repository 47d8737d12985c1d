/*
 * Reads /proc/stat whole and hands the text to the parser with the clock tick rate; no value when
 * it cannot be opened.
 */
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "quarvel/core/host_cpu_times.h"

namespace quarvel {

std::optional<HostCpuTimes> read_host_cpu_times() {
    std::ifstream file("/proc/stat");
    if (!file) {
        return std::nullopt;
    }
    std::string text(std::istreambuf_iterator<char>(file), {});
    return _parse_host_cpu_times(text, sysconf(_SC_CLK_TCK));
}

}  // namespace quarvel
