#pragma once
// The search for a box's camera capacity: the largest camera count whose load test passes,
// within a range. It grows the count geometrically until a load test fails, bisects between
// the last pass and the first failure, and confirms the answer with a second load test at the
// same count. Pure logic: the caller runs each load test and records its outcome.

#include <optional>
#include <vector>

namespace quarvel {

class CapacitySearch {
public:
    enum class Phase { growing, bisecting, confirming, done };

    struct Step {
        long long camera_count;
        bool passed;
        Phase phase;  // what the step was for
    };

    // 1 <= low <= high. Bisection stops once the last pass and the first failure are at most
    // `resolution` cameras apart (1: the exact count).
    CapacitySearch(long long low, long long high, long long resolution = 1);

    // The camera count of the next load test; absent once the search is done.
    std::optional<long long> next_count() const;
    // The outcome of the load test at next_count().
    void record(bool passed);

    Phase phase() const { return phase_; }
    bool done() const { return phase_ == Phase::done; }
    // The largest count that passed twice; absent when the search ended without one (even
    // the lowest count failed).
    std::optional<long long> capacity() const { return capacity_; }
    // The smallest count known to fail above the capacity; absent when the top of the range
    // passed.
    std::optional<long long> first_failing() const { return failing_; }
    const std::vector<Step>& steps() const { return steps_; }
    long long low() const { return low_; }
    long long high() const { return high_; }
    long long resolution() const { return resolution_; }

private:
    void after_growing(bool passed);
    void after_bisecting(bool passed);
    void after_confirming(bool passed);
    // Bisects while a gap is left between the last pass and the first failure, else confirms.
    void narrow();
    // The largest count that passed below `count`, in any step.
    std::optional<long long> largest_pass_below(long long count) const;

    long long low_;
    long long high_;
    long long resolution_;
    Phase phase_ = Phase::growing;
    long long current_;
    std::optional<long long> passing_;  // the largest count that passed and is not disproved
    std::optional<long long> failing_;  // the smallest count that failed
    std::optional<long long> capacity_;
    std::vector<Step> steps_;
};

}  // namespace quarvel
