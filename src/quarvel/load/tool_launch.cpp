/*
 * Builds the log text for a tool's command line, putting the mask in place of secret arguments so
 * that their values never enter the entry.
 */
#include "quarvel/load/tool_launch.h"

#include <algorithm>

#include "quarvel/core/quoted.h"

namespace quarvel {

std::string _tool_command_log_entry(std::string_view tool, const std::vector<std::string>& argv,
                                    const std::vector<size_t>& secret_positions) {
    std::string entry = "Running " + std::string(tool) + " with the following command and args:\n";
    for (size_t i = 0; i < argv.size(); ++i) {
        // Positions count from 0 in argv: position 2 masks the third argument, and one past the
        // end matches nothing.
        bool secret = std::find(secret_positions.begin(), secret_positions.end(), i) !=
                      secret_positions.end();
        entry += "    ";
        entry += secret ? std::string(MASKED_SECRET) : argv[i];
        entry += '\n';
    }
    return entry;
}

}  // namespace quarvel
