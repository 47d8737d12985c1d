#pragma once
// The JSON export of a run's results (format: share/results.schema.json).

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "quarvel/results/run_results.h"

namespace quarvel {

// Raised with every change of the format that a reader could trip over.
inline constexpr int RESULTS_SCHEMA_VERSION = 1;

// Not-a-number and infinities, which JSON cannot hold, become null.
nlohmann::ordered_json json_number(double value);

nlohmann::ordered_json results_json(const RunResults& results);

// The document as written: indented, with a final line break.
std::string results_json_text(const RunResults& results);

// An error with its sub-issues and causes, as the console report shows it.
IssueRecord issue_record(std::exception_ptr error);

// A UTC time stamp "2026-12-17T11:08:20.123Z" of seconds since the epoch.
std::string utc_time_text(double seconds_since_epoch);

}  // namespace quarvel
