/*
 * Turns the tracked samples of a measurement into the closing text. The two calculations compare
 * the first and last readings kept in a SampleTrack and give an empty optional when either is
 * absent; the formatter writes such a figure as "N/A", so that one never measured is not mistaken
 * for a zero.
 */
#include "quarvel/loadtest/load_test_statistics.h"

#include <fmt/format.h>

#include "quarvel/core/numbers.h"
#include "quarvel/loadtest/box_ram_check.h"

namespace quarvel {
namespace {

const char* const NOT_AVAILABLE = "N/A";

// Takes a fraction, not a percentage, and rounds to whole percent: 0.456 prints as "46%", a
// measured 0 as "0%".
std::string percent_or_na(const std::optional<double>& fraction) {
    return fraction ? fmt::format("{:.0f}%", *fraction * 100) : NOT_AVAILABLE;
}

}  // namespace

std::optional<double> _average_cpu_usage(const SampleTrack& track) {
    if (!track.first_cpu_times || !track.last_cpu_times) {
        return std::nullopt;
    }
    // One calculation over the whole span, so the samples in between do not enter on their own, as
    // they would in a mean of per-period usages.
    return track.last_cpu_times->cpu_usage(*track.first_cpu_times);
}

std::optional<long long> _tx_rx_errors_during_test(const SampleTrack& track) {
    if (!track.first_tx_rx_errors || !track.last_tx_rx_errors) {
        return std::nullopt;
    }
    // The readings are running totals, so errors counted before the baseline drop out: 12 at first
    // and 15 at last give 3.
    return saturating_sub(*track.last_tx_rx_errors, *track.first_tx_rx_errors);
}

std::string _statistics_block(const LoadTestStatistics& statistics) {
    std::string tx_rx_errors = statistics.tx_rx_errors_during_test
                                   ? std::to_string(*statistics.tx_rx_errors_during_test)
                                   : NOT_AVAILABLE;
    std::string ram_free =
        statistics.ram_free_bytes
            ? std::to_string(*statistics.ram_free_bytes / BYTES_PER_MEGABYTE) + " MB"
            : NOT_AVAILABLE;
    return fmt::format(
        "    Streaming test statistics:\n"
        "        Frame-dropping situation(s) in live stream: {} (expected 0)\n"
        "        Frame-dropping situation(s) in archive stream: {} (expected 0)\n"
        "        Box network errors: {} (expected 0)\n"
        "        Maximum box CPU usage: {}\n"
        "        Average box CPU usage: {}\n"
        "        Box free RAM: {}\n"
        "        Streaming test duration: {} s",
        statistics.live_frame_drops, statistics.archive_frame_drops, tx_rx_errors,
        percent_or_na(statistics.cpu_usage_max), percent_or_na(statistics.cpu_usage_avg), ram_free,
        statistics.streaming_test_duration_s);
}

}  // namespace quarvel
