#pragma once
// The failures of running a child process: it could not start, it outlived its timeout, or it
// wrote more than run_process keeps.

#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarvel/core/platform_errors.h"

namespace quarvel {

// The program could not be started: errno ENOENT (missing) or EACCES (refused), or other.
// The second form: an output file of the child could not be opened, so the program was
// not started; program_missing() and start_refused() are then false whatever the errno.
class ProcessStartError : public SystemError {
public:
    ProcessStartError(const std::string& program, int error_number);
    ProcessStartError(const std::string& program, int error_number, const std::string& output_path);
    bool program_missing() const { return output_path_.empty() && error_number() == ENOENT; }
    bool start_refused() const { return output_path_.empty() && error_number() == EACCES; }
    // The output file that could not be opened; empty when the program itself failed.
    const std::string& output_path() const { return output_path_; }

private:
    std::string output_path_;
};

// A run_process call outlived its timeout; the child was killed and reaped.
class ProcessTimeout : public std::runtime_error {
public:
    ProcessTimeout(std::vector<std::string> argv, double timeout_s, std::string stdout_data,
                   std::string stderr_data);
    const std::vector<std::string>& argv() const { return argv_; }
    double timeout_s() const { return timeout_s_; }
    const std::string& stdout_data() const { return stdout_data_; }
    const std::string& stderr_data() const { return stderr_data_; }

private:
    std::vector<std::string> argv_;
    double timeout_s_;
    std::string stdout_data_;
    std::string stderr_data_;
};

// Far above anything the programs we run print (a box command's output travels through
// ssh's); one output beyond it ends the run_process call.
inline constexpr std::size_t MAX_CAPTURED_OUTPUT_BYTES = 64 * 1024 * 1024;

// A run_process child wrote more than its cap (MAX_CAPTURED_OUTPUT_BYTES unless the run gave
// another) to one of its outputs; the child was killed and reaped.
class ProcessOutputTooLarge : public std::runtime_error {
public:
    ProcessOutputTooLarge(const std::vector<std::string>& argv, const char* stream_name,
                          std::size_t cap_bytes);
};

}  // namespace quarvel
