/*
 * Finds the largest passing camera count as a state machine driven from outside: the caller
 * alternates next_count and record, and each recorded result moves the phase or picks the next
 * count. Growth doubles the count until a failure or the top, narrow() then halves the gap between
 * passing_ and failing_, and a second pass at the candidate confirms it. With 8:64 and a box that
 * carries 23, the counts are 8, 16, 32, 24, 20, 22, 23 and 23 again.
 */
#include "quarvel/loadtest/capacity_search.h"

#include <algorithm>
#include <stdexcept>

namespace quarvel {

CapacitySearch::CapacitySearch(long long low, long long high, long long resolution)
    : low_(low), high_(high), resolution_(resolution), current_(low) {
    if (low < 1 || high < low) {
        throw std::invalid_argument("capacity search range must satisfy 1 <= low <= high");
    }
    if (resolution < 1) {
        throw std::invalid_argument("capacity search resolution must be at least 1");
    }
}

std::optional<long long> CapacitySearch::next_count() const {
    if (done()) {
        return std::nullopt;
    }
    return current_;
}

void CapacitySearch::record(bool passed) {
    if (done()) {
        throw std::logic_error("the capacity search is already done");
    }
    // Kept before the handlers run, as they change phase_ and current_, and after_confirming looks
    // through steps_.
    steps_.push_back({current_, passed, phase_});
    switch (phase_) {
        case Phase::growing:
            after_growing(passed);
            break;
        case Phase::bisecting:
            after_bisecting(passed);
            break;
        case Phase::confirming:
            after_confirming(passed);
            break;
        case Phase::done:
            break;
    }
}

void CapacitySearch::after_growing(bool passed) {
    if (!passed) {
        failing_ = current_;
        if (!passing_) {
            phase_ = Phase::done;  // even the lowest count failed
            return;
        }
        narrow();
        return;
    }
    passing_ = current_;
    if (current_ == high_) {
        narrow();
        return;
    }
    // The cap makes the top itself get tested: 8:50 grows as 8, 16, 32, 50.
    current_ = std::min(current_ * 2, high_);
}

void CapacitySearch::after_bisecting(bool passed) {
    (passed ? passing_ : failing_) = current_;
    narrow();
}

void CapacitySearch::after_confirming(bool passed) {
    if (passed) {
        capacity_ = current_;
        phase_ = Phase::done;
        return;
    }
    // The count passed once and failed once: it is not the capacity, and the search goes on
    // below it from the largest count that passed there.
    failing_ = current_;
    // If 23 passed and now fails, an earlier pass at 22 becomes the new lower end. Counts that
    // were disproved earlier all lie above this one, so none can come back.
    passing_ = largest_pass_below(current_);
    if (!passing_) {
        phase_ = Phase::done;
        return;
    }
    narrow();
}

// Needs passing_ to be set: the handlers end the search instead when no pass is left.
void CapacitySearch::narrow() {
    if (failing_ && *failing_ - *passing_ > resolution_) {
        phase_ = Phase::bisecting;
        // The gap is at least 2 here, so the midpoint lies strictly between both ends and either
        // result shrinks it: 20 and 24 give 22.
        current_ = *passing_ + (*failing_ - *passing_) / 2;
        return;
    }
    phase_ = Phase::confirming;
    current_ = *passing_;
}

std::optional<long long> CapacitySearch::largest_pass_below(long long count) const {
    std::optional<long long> largest;
    for (const Step& step : steps_) {
        if (step.passed && step.camera_count < count &&
            (!largest || step.camera_count > *largest)) {
            largest = step.camera_count;
        }
    }
    return largest;
}

}  // namespace quarvel
