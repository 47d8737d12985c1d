#pragma once
// What a capacity search tells the user: why a load test failed, in a few words, and the
// closing line with the capacity found.

#include <exception>
#include <string>

#include "quarvel/loadtest/capacity_search.h"

namespace quarvel {

// Why a load test failed, from the error that ended it: the thresholds by name, other issues
// by their message, several joined with "; ".
std::string load_test_failure_reason(const std::exception_ptr& failure);

// "N camera" or "N cameras".
std::string camera_count_text(long long count);

// "CAPACITY: 23 cameras (24 cameras: CPU usage threshold exceeded)", or, when the top of the
// range passed, "CAPACITY: 64 cameras (the highest count searched)". The search must have
// found a capacity.
std::string capacity_line(const CapacitySearch& search, const std::string& first_failing_reason);

}  // namespace quarvel
