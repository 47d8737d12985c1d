#pragma once
// Running a program to its end with its outputs captured: the box's ssh and plink, ping, and
// the host's own commands.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarvel/core/interruption.h"
#include "quarvel/core/process_errors.h"

namespace quarvel {

struct RunOptions {
    // Variables set (or replaced) for this child only, on top of our environment.
    std::map<std::string, std::string> environment;
    // Text written to the child's standard input; without it, stdin is /dev/null.
    std::optional<std::string> input;
    // Kill (SIGKILL to its process group) and reap the child after this many seconds.
    std::optional<double> timeout_s;
    // Each output is held to this many bytes; the tests of the cap give a small one.
    std::size_t max_output_bytes = MAX_CAPTURED_OUTPUT_BYTES;
};

struct RunResult {
    // The exit status; minus the signal number when a signal ended the child.
    int returncode = 0;
    std::string stdout_data;
    std::string stderr_data;
};

// Runs a program to its end, its two output streams captured separately as bytes.
// A bare program name is searched on PATH (the child's PATH when the environment sets it).
// The run ends when the child has ended and both outputs reached end of file (a descendant
// that keeps them open holds the run up to its timeout).
// A child that does not read its input is no error. On timeout or Interrupted, SIGKILL
// goes to the child's process group and the child is reaped before the exception leaves.
// Throws ProcessStartError, ProcessTimeout, ProcessOutputTooLarge, Interrupted (after
// killing the child).
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs one command line through the host's shell (/bin/sh -c).
RunResult run_shell(const std::string& command_line, const RunOptions& options = {});

}  // namespace quarvel
