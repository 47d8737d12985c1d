#include "quarvel/run/process_entry.h"

#include <iostream>

#include "quarvel/core/error_report.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/log.h"
#include "quarvel/run/command_line.h"
#include "quarvel/run/run_sequence.h"

namespace quarvel {

int process_entry(int argc, char** argv, const RunFunction& run) {
    interruption::install();
    auto parsed = parse_command_line(argc, argv);
    if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
        (exit->to_stderr ? std::cerr : std::cout) << exit->output << std::flush;
        return exit->exit_status;
    }
    const auto& arguments = std::get<RunArguments>(parsed);
    try {
        try {
            run(arguments.conf_file, arguments.ini_file, arguments.log_file);
        } catch (const Interrupted&) {
            throw;
        } catch (...) {
            // The handler's own waits are none; a signal now only ends the process sooner.
            return handle_top_level_error(std::current_exception());
        }
    } catch (const Interrupted& interrupted) {
        return 128 + interrupted.signal_number;
    }
    log::write("Quarvel finished successfully.");
    return 0;
}

int process_entry(int argc, char** argv) {
    return process_entry(argc, argv, main);
}

}  // namespace quarvel
