// What the box poller reads during a load test: two /proc/uptime readings, the adapter's
// error counters and /proc/vmstat (the input's NUL-separated parts, in that order).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/loadtest/box_counters.h"
#include "quarvel/loadtest/box_cpu_times.h"
#include "support/fuzz_box.h"

namespace {

// Each reading gets a box of its own, since both answer for the same path with different text.
// Refused content becomes nullopt, which makes the caller skip the comparison.
std::optional<quarvel::BoxCpuTimes> read_cpu_times(const std::optional<std::string>& uptime) {
    quarvel::fuzzing::FuzzBox box({{"/proc/uptime", uptime}});
    try {
        return quarvel::BoxCpuTimes::read(box, 4);
    } catch (const quarvel::BoxFileContentError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = quarvel::fuzzing::split_parts(data, size, 4);
    auto before = read_cpu_times(parts[0]);
    auto now = read_cpu_times(parts[1]);
    if (before && now) {
        // The two readings are unrelated input, so the later one may hold smaller values than the
        // earlier. The usage may be absent; when present it must not exceed 1.
        if (auto usage = now->cpu_usage(*before); usage && *usage > 1.0) {
            std::fprintf(stderr, "a CPU share above 1\n");
            std::abort();
        }
    }
    quarvel::fuzzing::FuzzBox box({{"_errors", parts[2]}, {"/proc/vmstat", parts[3]}});
    // Set by hand because nothing here runs the step that finds the adapter.
    box.eth_name = "eth0";
    try {
        if (quarvel::box_tx_rx_errors(box) < 0) {
            std::fprintf(stderr, "a negative error count\n");
            std::abort();
        }
    } catch (const quarvel::BoxFileContentError&) {
    } catch (const quarvel::ValueError&) {
    }
    // Reached even when the error counters were refused. An absent amount is accepted, but an
    // exception would escape as a finding.
    if (auto swapped = quarvel::get_cumulative_swap_kilobytes(box); swapped && *swapped < 0) {
        std::fprintf(stderr, "a negative swap amount\n");
        std::abort();
    }
    return 0;
}
