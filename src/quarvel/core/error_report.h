#pragma once
// Rendering errors for the user: the verdict, the message, sub-issues and causes, the note.

#include <exception>
#include <string>

namespace quarvel {

// The one-line text of an error that is no program error, by category.
std::string _format_exception(std::exception_ptr error);

// Reports one error with its sub-issues and causes, four blanks of indent per level.
void _do_report_exception(std::exception_ptr error, int recursive_level,
                          const std::string& prefix = "");

// The report under a verdict word, the note (empty: none), then the trace in the log.
void report_exception(const std::string& context_name, std::exception_ptr error,
                      const std::string& note = "");

// The trace logged after "Exception yielding the above ...:": every error of the chain with
// its class and text.
std::string format_error_trace(std::exception_ptr error);

// The class name of any error, as "Exception {type}" shows it.
std::string error_type_name(std::exception_ptr error);

// The verdict word an error that ended the run is reported under: "ISSUE", "ERROR" or
// "UNEXPECTED ERROR".
std::string verdict_of(std::exception_ptr error);

// For an error that ended the run: chooses the verdict and note, reports, logs the closing
// entry; falls back to "INTERNAL ERROR" on standard error. Returns the exit status, 1.
int handle_top_level_error(std::exception_ptr error);

}  // namespace quarvel
