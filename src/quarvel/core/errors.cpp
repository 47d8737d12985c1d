/*
 * Builds the user's messages for the error classes and stores their causes and sub-issues, which
 * the error report later walks.
 */
#include "quarvel/core/errors.h"

#include "quarvel/core/numbers.h"
#include "quarvel/core/quoted.h"

namespace quarvel {

// The base class is initialised first and copies the message, so moving it into message_
// afterwards is sound. A null cause is dropped, which keeps original_exception() empty.
QuarvelError::QuarvelError(std::string message, std::exception_ptr cause)
    : std::runtime_error(message), message_(std::move(message)) {
    if (cause) {
        causes_.push_back(std::move(cause));
    }
}

// The list is taken unfiltered, so its entries must not be null: the report rethrows each one.
QuarvelError::QuarvelError(std::string message, std::vector<std::exception_ptr> causes)
    : std::runtime_error(message), message_(std::move(message)), causes_(std::move(causes)) {}

BoxFileContentError::BoxFileContentError(const std::string& path)
    : QuarvelError("File " + quoted(path) + " has unexpected content") {}

// The base is built before path_, so quoted(path) still reads the text before it is moved away.
NoConfigFile::NoConfigFile(std::string path, std::exception_ptr cause)
    : QuarvelError("Config file " + quoted(path) + " not found.", std::move(cause)),
      path_(std::move(path)) {}

QuarvelIssue::QuarvelIssue(std::string message, std::exception_ptr cause,
                           std::vector<std::exception_ptr> sub_issues)
    : QuarvelError(std::move(message), std::move(cause)), sub_issues_(std::move(sub_issues)) {}

QuarvelIssue::QuarvelIssue(std::string message, std::vector<std::exception_ptr> causes,
                           std::vector<std::exception_ptr> sub_issues)
    : QuarvelError(std::move(message), std::move(causes)), sub_issues_(std::move(sub_issues)) {}

StorageFailuresIssue::StorageFailuresIssue(long long failures_count)
    : QuarvelIssue(std::to_string(failures_count) + " Storage failures detected") {}

CpuUsageThresholdExceededIssue::CpuUsageThresholdExceededIssue(double cpu_usage, double threshold)
    : QuarvelIssue("CPU usage " + std::to_string(round_half_even(cpu_usage * 100)) +
                   "% exceeds maximum (" + std::to_string(round_half_even(threshold * 100)) +
                   "%).") {}

}  // namespace quarvel
