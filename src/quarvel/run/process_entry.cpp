#include "quarvel/run/process_entry.h"

#include <cerrno>
#include <csignal>

#include "quarvel/core/console.h"
#include "quarvel/core/core_dumps.h"
#include "quarvel/core/error_report.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/log.h"
#include "quarvel/run/command_line.h"
#include "quarvel/run/run_sequence.h"

namespace quarvel {
namespace {

// A console whose reader went away ends the process as SIGPIPE's default action did.
constexpr int LOST_CONSOLE_STATUS = 128 + SIGPIPE;

bool console_reader_gone() {
    return console::errno_of_loss() == EPIPE;
}

}  // namespace

int process_entry(int argc, char** argv, const RunFunction& run) {
    disable_core_dumps();
    interruption::install();
    auto parsed = parse_command_line(argc, argv);
    if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
        console::write(exit->to_stderr ? console::Stream::Err : console::Stream::Out, exit->output);
        return console_reader_gone() ? LOST_CONSOLE_STATUS : exit->exit_status;
    }
    const auto& arguments = std::get<RunArguments>(parsed);
    try {
        try {
            run(arguments);
        } catch (const Interrupted&) {
            throw;
        } catch (...) {
            // The handler's own waits are none. Shielded, so that a console that goes away
            // while the error is shown still leaves the whole report in the log.
            interruption::Shield shield;
            int status = handle_top_level_error(std::current_exception());
            return console_reader_gone() ? LOST_CONSOLE_STATUS : status;
        }
    } catch (const Interrupted& interrupted) {
        return 128 + interrupted.signal_number;
    }
    log::write("Quarvel finished successfully.");
    return 0;
}

int process_entry(int argc, char** argv) {
    return process_entry(argc, argv, [](const RunArguments& arguments) {
        main(arguments.conf_file, arguments.ini_file, arguments.log_file, arguments.choices);
    });
}

}  // namespace quarvel
