/*
 * Flattens a sample, its evaluation and the stream figures into one record for the run's results.
 * Counters are copied as read, and their growth during the test is set only when both the starting
 * and the current value are known.
 */
#include "quarvel/loadtest/sample_record.h"

#include "quarvel/core/numbers.h"

namespace quarvel {

SampleRecord _sample_record(const BoxSample& sample, const SampleTrack& track,
                            const SampleEvaluation& evaluation, const StreamFigures& figures,
                            double elapsed_s,
                            std::optional<long long> swapped_initially_kilobytes) {
    SampleRecord record;
    record.elapsed_s = elapsed_s;
    // Relies on _evaluate_sample leaving the progress line out for the baseline sample alone.
    record.baseline = !evaluation.progress_line.has_value();
    record.cpu_usage = evaluation.cpu_usage;
    record.storage_failure_event_count = sample.storage_failure_event_count;
    record.tx_rx_errors = sample.tx_rx_errors;
    // The track already holds the baseline, so the baseline's own record gets a growth of 0 when
    // its error count was read.
    if (sample.tx_rx_errors && track.first_tx_rx_errors) {
        record.tx_rx_errors_during_test =
            saturating_sub(*sample.tx_rx_errors, *track.first_tx_rx_errors);
    }
    record.swapped_kilobytes = sample.swapped_kilobytes;
    if (sample.swapped_kilobytes && swapped_initially_kilobytes) {
        record.swapped_during_test_kilobytes =
            saturating_sub(*sample.swapped_kilobytes, *swapped_initially_kilobytes);
    }
    record.live_frame_drops = figures.live.frame_drops;
    record.archive_frame_drops = figures.archive.frame_drops;
    record.live_worst_lag_us = figures.live.worst_lag_us;
    record.archive_worst_lag_us = figures.archive.worst_lag_us;
    return record;
}

}  // namespace quarvel
