#pragma once
// The command line: options only, no positional arguments.

#include <optional>
#include <string>
#include <variant>

#include "quarvel/run/run_choices.h"

namespace quarvel {

struct RunArguments {
    std::optional<std::string> conf_file;  // absent when not given or empty
    std::optional<std::string> ini_file;
    std::string log_file = "quarvel.log";
    RunChoices choices;
    // Where the results go as JSON and as an HTML report; absent when not asked for.
    std::optional<std::string> export_json;
    std::optional<std::string> report_html;
};

// The help screen was asked for, or the command line was unusable: the process ends with
// `exit_status` after `output` went to `to_stderr ? stderr : stdout`.
struct CommandLineExit {
    int exit_status;
    std::string output;
    bool to_stderr;
};

std::variant<RunArguments, CommandLineExit> parse_command_line(int argc, const char* const* argv);

}  // namespace quarvel
