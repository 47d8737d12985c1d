#include "quarvel/loadtest/box_cpu_times.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/text.h"

namespace quarvel {
namespace {

constexpr const char* UPTIME_PATH = "/proc/uptime";

// A field of /proc/uptime: a finite decimal number of seconds, nothing around it.
std::optional<double> parse_seconds(std::string_view field) {
    double value = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

BoxCpuTimes BoxCpuTimes::read(const BoxConnection& box, int cpu_cores) {
    QUARVEL_ASSERT(cpu_cores > 0);
    auto output = box.eval(std::string("cat ") + UPTIME_PATH);
    if (!output) {
        throw BoxFileContentError(UPTIME_PATH);
    }
    auto fields = split_whitespace(*output);
    if (fields.size() < 2) {
        throw BoxFileContentError(UPTIME_PATH);
    }
    auto uptime = parse_seconds(fields[0]);
    auto idle = parse_seconds(fields[1]);
    if (!uptime || !idle) {
        throw BoxFileContentError(UPTIME_PATH);
    }
    // The kernel sums idle time over all CPUs; per CPU it is that sum shared out.
    return {*uptime, *uptime - *idle / cpu_cores};
}

std::optional<double> BoxCpuTimes::cpu_usage(const BoxCpuTimes& prev) const {
    if (uptime_s == prev.uptime_s) {
        return std::nullopt;
    }
    double usage = (busy_time_s - prev.busy_time_s) / (uptime_s - prev.uptime_s);
    if (std::isnan(usage)) {
        // Readings so far apart that their differences overflow tell nothing.
        throw BoxFileContentError(UPTIME_PATH);
    }
    // The two counters are read at slightly different moments, which can push a fully busy
    // period a little over 1.
    return std::min(usage, 1.0);
}

}  // namespace quarvel
