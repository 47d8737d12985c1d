/*
 * Builds one command line from an argument vector, quoting only where the child's parser would
 * otherwise split or lose something. The program follows simpler rules than the arguments after
 * it.
 */
#include "quarvel/core/windows_command_line.h"

#include "quarvel/core/platform_errors.h"

namespace quarvel {

std::string quote_windows_argument(std::string_view argument) {
    // An empty argument needs quotes, or it would vanish from the line.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            // Held back until the next character shows whether they need doubling: one backslash
            // before a quote comes out as three, then the quote.
            continue;
        }
        // Backslashes stand for themselves unless a quote follows them.
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        quoted += c;
        backslashes = 0;
    }
    quoted.append(2 * backslashes, '\\');
    quoted += '"';
    return quoted;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
    QUARVEL_ASSERT(!argv.empty());
    const std::string& program = argv[0];
    if (program.find('"') != std::string::npos) {
        throw ValueError("A program path cannot hold a double quote: " + program);
    }
    std::string line = program.empty() || program.find_first_of(" \t") != std::string::npos
                           ? "\"" + program + "\""
                           : program;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        line += ' ';
        line += quote_windows_argument(argv[i]);
    }
    return line;
}

}  // namespace quarvel
