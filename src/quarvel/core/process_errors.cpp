/*
 * Builds the messages of the child-process failures and keeps the details that callers ask for
 * later. The base class receives the finished text first, then the members take over the
 * arguments. Program names and paths go through quoted(), which escapes control characters in
 * them.
 */
#include "quarvel/core/process_errors.h"

#include <utility>

#include "quarvel/core/numbers.h"
#include "quarvel/core/quoted.h"

namespace quarvel {

namespace {

// Names the program only: other arguments may hold secrets (plink's "-pw" password).
std::string program_of(const std::vector<std::string>& argv) {
    // An empty argv is shown as an empty quoted name, since front() needs an element.
    return quoted(argv.empty() ? std::string() : argv.front());
}

}  // namespace

ProcessStartError::ProcessStartError(const std::string& program, int error_number)
    : SystemError("Cannot start program " + quoted(program), error_number) {}

ProcessStartError::ProcessStartError(const std::string& program, int error_number,
                                     const std::string& output_path)
    : SystemError(
          "Cannot open the output file " + quoted(output_path) + " of program " + quoted(program),
          error_number),
      output_path_(output_path) {}

// The base class is initialised before argv_, so the message reads argv before it is moved from.
ProcessTimeout::ProcessTimeout(std::vector<std::string> argv, double timeout_s,
                               std::string stdout_data, std::string stderr_data)
    : std::runtime_error("Program " + program_of(argv) + " timed out after " +
                         format_number(timeout_s) + " seconds"),
      argv_(std::move(argv)),
      timeout_s_(timeout_s),
      stdout_data_(std::move(stdout_data)),
      stderr_data_(std::move(stderr_data)) {}

// The cap is shown in whole MiB, rounded down: 67108864 bytes read as 64 MiB.
ProcessOutputTooLarge::ProcessOutputTooLarge(const std::vector<std::string>& argv,
                                             const char* stream_name, std::size_t cap_bytes)
    : std::runtime_error("Program " + program_of(argv) + " wrote more than " +
                         std::to_string(cap_bytes / (1024 * 1024)) + " MiB to its " + stream_name) {
}

}  // namespace quarvel
