#pragma once
// The record of the running benchmark: filled by the run sequence and the load tests as they
// go, written out as JSON and HTML after every load test and at the end of the run, also when
// the run fails or is interrupted. Main thread only.

#include <optional>
#include <string>
#include <vector>

#include "quarvel/results/run_results.h"

namespace quarvel::run_record {

struct OutputFiles {
    std::optional<std::string> json_path;
    std::optional<std::string> html_path;

    bool any() const { return json_path || html_path; }
};

// Starts a fresh record of a run begun now; the files are written only when named.
void begin(const OutputFiles& files, const std::string& program_version);

RunResults& results();

// The load test begun last, while it runs; nullptr outside load tests (the record stays
// usable from code that runs without one, as in unit tests).
LoadTestRecord* current_load_test();

LoadTestRecord& begin_load_test(int test_number, long long camera_count);

// Closes the current load test with its outcome.
void end_load_test(LoadTestStatus status, std::vector<IssueRecord> issues = {});

// The end of the run: the verdict word, the exit status and the issues that ended it.
void finish(const std::string& verdict, int exit_status, std::vector<IssueRecord> issues = {});

// Writes the files asked for, each replaced at once. A failure is logged and shown on
// standard error, and the run goes on: measuring matters more than one copy of its results.
void write_outputs();

double now_s();

}  // namespace quarvel::run_record
