/*
 * Sweeps the periods in order of start with one running edge, the time up to which the span is
 * covered or already looked at, and notes a gap whenever the next period begins beyond that edge.
 */
#include "quarvel/api/recorded_period.h"

#include <algorithm>

#include "quarvel/core/numbers.h"

namespace quarvel {

long long RecordingGap::duration_ms() const {
    return saturating_sub(end_ms, start_ms);
}

std::vector<RecordingGap> recording_gaps(std::vector<RecordedPeriod> periods, long long from_ms,
                                         long long to_ms, long long longest_allowed_ms) {
    std::sort(periods.begin(), periods.end(),
              [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
    std::vector<RecordingGap> gaps;
    long long covered_until = from_ms;
    auto note_gap = [&](long long until) {
        const long long end = std::min(until, to_ms);
        // The limit itself is still allowed: from 1000 to 4000 with a limit of 3000 nothing is
        // noted, with 2999 the gap is.
        if (saturating_sub(end, covered_until) > longest_allowed_ms) {
            gaps.push_back({covered_until, end});
        }
    };
    for (const RecordedPeriod& period : periods) {
        if (covered_until >= to_ms) {
            break;
        }
        // Start and duration are the server's numbers: a sum beyond the range ends the period
        // at its end.
        const long long end =
            period.duration_ms < 0 ? to_ms : saturating_add(period.start_ms, period.duration_ms);
        // Periods may overlap or nest: after one of 0 to 100, one of 20 to 50 adds nothing.
        if (end <= covered_until) {
            continue;
        }
        if (period.start_ms > covered_until) {
            note_gap(period.start_ms);
        }
        covered_until = std::max(covered_until, end);
    }
    if (covered_until < to_ms) {
        note_gap(to_ms);
    }
    return gaps;
}

}  // namespace quarvel
