#include "quarvel/run/process_entry.h"

#include <cerrno>

#include "quarvel/core/console.h"
#include "quarvel/core/core_dumps.h"
#include "quarvel/core/error_report.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/log.h"
#include "quarvel/results/results_json.h"
#include "quarvel/results/run_record.h"
#include "quarvel/run/command_line.h"
#include "quarvel/run/release_version.h"
#include "quarvel/run/run_sequence.h"

namespace quarvel {
namespace {

// A console whose reader went away ends the process as SIGPIPE's default action did.
constexpr int LOST_CONSOLE_STATUS = 128 + interruption::BROKEN_PIPE_SIGNAL;

bool console_reader_gone() {
    return console::errno_of_loss() == EPIPE;
}

// The results, when asked for, hold the verdict whichever way the run ended.
void finish_results(const std::string& verdict, int exit_status, std::vector<IssueRecord> issues) {
    run_record::finish(verdict, exit_status, std::move(issues));
    run_record::write_outputs();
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
    run_record::begin({arguments.export_json, arguments.report_html}, vms_version());
    try {
        try {
            run(arguments);
        } catch (const Interrupted&) {
            throw;
        } catch (...) {
            // The handler's own waits are none. Shielded, so that a console that goes away
            // while the error is shown still leaves the whole report in the log.
            interruption::Shield shield;
            std::exception_ptr error = std::current_exception();
            int status = handle_top_level_error(error);
            status = console_reader_gone() ? LOST_CONSOLE_STATUS : status;
            finish_results(verdict_of(error), status, {issue_record(error)});
            return status;
        }
    } catch (const Interrupted& interrupted) {
        console::end_progress();
        int status = 128 + interrupted.signal_number;
        finish_results(VERDICT_INTERRUPTED, status, {});
        return status;
    }
    log::write("Quarvel finished successfully.");
    finish_results("SUCCESS", 0, {});
    return 0;
}

int process_entry(int argc, char** argv) {
    return process_entry(argc, argv, [](const RunArguments& arguments) {
        main(arguments.conf_file, arguments.ini_file, arguments.log_file, arguments.choices);
    });
}

}  // namespace quarvel
