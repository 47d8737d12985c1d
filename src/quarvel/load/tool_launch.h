#pragma once
// What both load tool runners do to start their tool: log its command line, start it, and
// turn a failed start into the tool's own error.

#include <string>
#include <string_view>
#include <vector>

#include "quarvel/core/child_process.h"

namespace quarvel {

// "Running {tool} with the following command and args:" and every argument on a line of its
// own after four blanks; the arguments at `secret_positions` show as the mask instead.
std::string _tool_command_log_entry(std::string_view tool, const std::vector<std::string>& argv,
                                    const std::vector<size_t>& secret_positions = {});

// Starts the tool. An output file that cannot be opened fails as itself (the tool is not
// started); any other failure to start becomes `Error` with `failure_prefix` and the text
// of the failure.
template <class Error>
ChildProcess _start_tool(const std::vector<std::string>& argv, const StartOptions& options,
                         const std::string& failure_prefix) {
    try {
        return ChildProcess::start(argv, options);
    } catch (const ProcessStartError& e) {
        if (!e.output_path().empty()) {
            throw;
        }
        throw Error(failure_prefix + e.what());
    } catch (const SystemError& e) {
        throw Error(failure_prefix + e.what());
    }
}

}  // namespace quarvel
