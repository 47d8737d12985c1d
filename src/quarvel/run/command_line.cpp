/*
 * Turns the argument vector into a RunArguments, or into a CommandLineExit that holds the text and
 * status the process should end with. The options are declared on a CLI11 parser and bound to
 * local variables, which are then checked in a fixed order: syntax, help, output paths, capacity
 * range. The first problem found ends the work. Usage errors share one lambda, so they have the
 * same layout and status 2. The text is returned rather than printed; writing it is left to the
 * caller.
 */
#include "quarvel/run/command_line.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "quarvel/results/output_path_check.h"

namespace quarvel {
namespace {

// An empty value counts as not given, so -c "" has the same effect as leaving -c out.
std::optional<std::string> given(const std::string& value) {
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

// Only the last path component is shown in usage texts: "/opt/tools/quarvel" becomes "quarvel".
// The tests before it cover an empty argument vector and a null or empty argv[0], which would
// leave nothing to name.
std::string program_name(int argc, const char* const* argv) {
    if (argc < 1 || !argv[0] || !*argv[0]) {
        return "quarvel";
    }
    return std::filesystem::path(argv[0]).filename().string();
}

}  // namespace

std::variant<RunArguments, CommandLineExit> parse_command_line(int argc, const char* const* argv) {
    std::string name = program_name(argc, argv);
    CLI::App app("", name);
    // Removes the parser's built-in help flag. That one makes parse throw a kind of ParseError,
    // which the catch below would turn into a usage error with status 2.
    app.set_help_flag();
    app.allow_extras(false);
    std::string conf_file, ini_file, log_file = "quarvel.log";
    bool help = false;
    // A repeated option uses its last value instead of being refused: "-c a.conf -c b.conf" gives
    // b.conf.
    auto take_last = CLI::MultiOptionPolicy::TakeLast;
    app.add_option("-c,--config", conf_file, "Configuration file. [default: quarvel.conf]")
        ->type_name("<filename>")
        ->multi_option_policy(take_last);
    app.add_option("-i,--ini-config", ini_file,
                   "Internal configuration file for experimenting and debugging.  "
                   "[default: quarvel.ini]")
        ->type_name("<filename>")
        ->multi_option_policy(take_last);
    app.add_option("-l,--log", log_file,
                   "Detailed log of all actions; intended to be studied by the support team. "
                   "[default: quarvel.log]")
        ->type_name("<filename>")
        ->multi_option_policy(take_last);
    std::string capacity_range;
    // Zero or one value is accepted, so the bare option is valid too. The pointer is kept to tie
    // --capacity-step to this option and to see later whether it was given.
    CLI::Option* find_capacity =
        app.add_option("--find-capacity", capacity_range,
                       "Search for the largest camera count the box serves, between LOW "
                       "(default 1) and HIGH (default: what the box's free RAM allows).")
            ->type_name("[LOW:HIGH]")
            ->expected(0, 1)
            ->multi_option_policy(take_last);
    long long capacity_step = 1;
    // A step outside 1 to MAX_CAMERA_COUNT, or one given without --find-capacity, fails inside
    // parse and so ends as a usage error.
    app.add_option("--capacity-step", capacity_step,
                   "Stop the search once its last pass and first failure are at most N cameras "
                   "apart. [default: 1]")
        ->type_name("N")
        ->check(CLI::Range(1LL, MAX_CAMERA_COUNT))
        ->needs(find_capacity)
        ->multi_option_policy(take_last);
    bool verify_recording = false;
    app.add_flag("--verify-recording", verify_recording,
                 "Make a gap of over 1 s in a camera's recording an issue of its load test.");
    std::string export_json_file, report_html_file;
    CLI::Option* export_json_option =
        app.add_option("--export-json", export_json_file,
                       "Write the results as JSON, replaced after every load test and at the end.")
            ->type_name("<filename>")
            ->multi_option_policy(take_last);
    CLI::Option* report_html_option =
        app.add_option("--report-html", report_html_file,
                       "Write the results as an HTML report with plots, at the same moments.")
            ->type_name("<filename>")
            ->multi_option_policy(take_last);
    app.add_flag("-h,--help", help, "Show this help screen and exit.");
    app.get_formatter()->column_width(30);

    std::vector<std::string> args;
    // CLI11's parse takes a vector in reverse order and consumes it from the back, so the
    // arguments are added last to first. The program name at index 0 is left out.
    for (int i = argc - 1; i >= 1; --i) {
        args.emplace_back(argv[i]);
    }
    // The error is preceded by the usage line and the hint about -h, and goes to stderr with
    // status 2.
    auto usage_error = [&name](const std::string& error) {
        std::string usage = "Usage: " + name + " [OPTIONS]\n";
        return CommandLineExit{
            2, usage + "Try '" + name + " -h' for help.\n\nError: " + error + "\n", true};
    };
    try {
        app.parse(args);
    } catch (const CLI::ParseError& error) {
        return usage_error(error.what());
    }
    // Help is looked at only after a successful parse, so -h beside an unknown option is still a
    // usage error. It comes before the path checks, so -h beside an unusable output path shows the
    // help.
    if (help) {
        return CommandLineExit{0, app.help(), false};
    }
    // Checked before anything else happens: a run of hours must not end with its results
    // going nowhere.
    std::optional<std::string> export_json, report_html;
    // Asks whether the option was given, not whether its text is empty, so an empty file name also
    // reaches the path check instead of passing for "not asked for".
    if (export_json_option->count() > 0) {
        export_json = export_json_file;
        if (auto problem = output_path_problem(export_json_file)) {
            return usage_error("--export-json: " + *problem);
        }
    }
    if (report_html_option->count() > 0) {
        report_html = report_html_file;
        if (auto problem = output_path_problem(report_html_file)) {
            return usage_error("--report-html: " + *problem);
        }
    }
    // Makes two spellings of one file comparable: "out.html" and "./out.html" give the same path.
    // The weak form is needed because the file may not exist yet.
    auto resolved = [](const std::string& path) {
        return std::filesystem::weakly_canonical(std::filesystem::absolute(path));
    };
    // With one file for both, each write of one format would replace the other.
    if (export_json && report_html && resolved(*export_json) == resolved(*report_html)) {
        return usage_error("--report-html: the same file as --export-json");
    }
    RunChoices choices;
    choices.verify_recording = verify_recording;
    choices.capacity_step = capacity_step;
    // The range text is parsed only when the option was given, and a malformed one is reported
    // like other usage errors. Otherwise find_capacity stays absent, which selects the plain list
    // of load tests.
    if (find_capacity->count() > 0) {
        try {
            choices.find_capacity = parse_capacity_range(capacity_range);
        } catch (const std::invalid_argument& error) {
            return usage_error(std::string("--find-capacity: ") + error.what());
        }
    }
    return RunArguments{given(conf_file), given(ini_file), log_file,
                        choices,          export_json,     report_html};
}

}  // namespace quarvel
