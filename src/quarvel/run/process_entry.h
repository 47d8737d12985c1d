#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quarvel {

// The run behind the process entry: (conf_file, ini_file, log_file).
using RunFunction = std::function<void(const std::optional<std::string>&,
                                       const std::optional<std::string>&, const std::string&)>;

// The whole process: no core dumps, signals, command line, the run and the top-level handler.
// Returns the exit status: 0 success or help, 1 reported failure, 2 usage error,
// 128 + n after signal n (141, as for SIGPIPE, when the console's reader went away).
int process_entry(int argc, char** argv, const RunFunction& run);

int process_entry(int argc, char** argv);

}  // namespace quarvel
