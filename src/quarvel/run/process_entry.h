#pragma once

#include <functional>
#include <optional>
#include <string>

#include "quarvel/run/command_line.h"

namespace quarvel {

// The run behind the process entry, with the command line's arguments.
using RunFunction = std::function<void(const RunArguments&)>;

// The whole process: no core dumps, signals, command line, the run and the top-level handler.
// Returns the exit status: 0 success or help, 1 reported failure, 2 usage error,
// 128 + n after signal n (141, as for SIGPIPE, when the console's reader went away).
int process_entry(int argc, char** argv, const RunFunction& run);

int process_entry(int argc, char** argv);

}  // namespace quarvel
