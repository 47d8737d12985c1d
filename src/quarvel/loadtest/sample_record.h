#pragma once
// One box sample as the run's results keep it.

#include <optional>

#include "quarvel/loadtest/sample_evaluation.h"
#include "quarvel/results/run_results.h"

namespace quarvel {

// `track` is the state after `evaluation` took the sample in; `figures` the stream
// statistics at that moment.
SampleRecord _sample_record(const BoxSample& sample, const SampleTrack& track,
                            const SampleEvaluation& evaluation, const StreamFigures& figures,
                            double elapsed_s, std::optional<long long> swapped_initially_kilobytes);

}  // namespace quarvel
