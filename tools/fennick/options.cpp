/*
 * Turns the command line into Options in two stages. One pass over the arguments stores each value
 * and checks it on its own; then the combination is checked, so options may come in any order.
 * Each problem is thrown as a UsageError. Request for help ends the pass at once and skips the
 * second stage.
 */
#include "fennick/options.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "common/numbers.h"
#include "fennick/errors.h"

namespace fennick {

// A raw string, so quotes and line breaks print as they stand here. It repeats facts held in code,
// such as the default count of 1 in FileList, which must be changed in both places.
const char* const HELP_TEXT =
    R"(usage: fennick --local-interface=IP [--pts] --fps-primary N (--fps-secondary N | --no-secondary)
               'files="PATH";secondary-files="PATH";count=N'
               [--unloop-pts] [--shift-pts-primary-period-us US] [--shift-pts-secondary-period-us US]
               [--frame-log PATH]

Virtual network cameras: plays two H.264 MPEG-TS files in a loop as the primary and secondary
streams of count cameras, discoverable by WS-Discovery and served as MPEG-TS over HTTP on
TCP port 4985 of IP (GET /MAC, GET /MAC?stream=1). Runs until SIGTERM or SIGINT.

Discovery answers one source address with at most 256 KiB of ProbeMatches at once and 128 KiB
per second on average (all of about 230 cameras for a Probe every 2 s); cameras beyond that are
answered to its next Probes, in turn.

  --local-interface=IP      IPv4 address of this host to serve and answer discovery on
  --pts                     frames carry presentation timestamps (always so)
  --fps-primary N           frame rate of the primary stream
  --fps-secondary N         frame rate of the secondary stream
  --no-secondary            the cameras have no secondary stream
  files=...;count=N         the primary file, the secondary file (not with --no-secondary)
                            and the number of cameras (1 when not given)
  --unloop-pts              timestamps keep growing across repetitions of a file
  --shift-pts-primary-period-us US    length of one repetition of the primary file
  --shift-pts-secondary-period-us US  the same for the secondary file (both default to the
                                      file's own length)
  --frame-log PATH          one line per frame sent on a connection (see tools/README.md)
  --help                    this text
)";

namespace {

// Together with the lower bound of 1 used below, this keeps the rate fit for an int and never 0;
// the frame timeline divides by it.
constexpr std::int64_t MAX_FPS = 240;
// 24 hours, or 86400000000 µs. The LL makes the product 64-bit; it would overflow a 32-bit int.
constexpr std::int64_t MAX_PERIOD_US = 24LL * 3600 * 1000000;

// Walks the arguments once, so that an option can take the argument after it as its value. It
// refers to the caller's vector, which must outlive it and stay unchanged.
class ArgumentReader {
public:
    explicit ArgumentReader(const std::vector<std::string>& arguments) : _arguments(arguments) {}
    bool done() const { return _next >= _arguments.size(); }
    // Must not be called once done() is true, as there is no bounds check.
    const std::string& take() { return _arguments[_next++]; }
    const std::string& value_of(const std::string& option) {
        if (done()) {
            throw UsageError(option + " needs a value");
        }
        // The next argument is taken whatever it looks like: in "--frame-log --pts" the path is
        // "--pts".
        return take();
    }

private:
    const std::vector<std::string>& _arguments;
    std::size_t _next = 0;
};

// Parses a value within low to high, both included, and names the option and the range when it
// does not fit.
std::int64_t _number(const std::string& option, const std::string& text, std::int64_t low,
                     std::int64_t high) {
    const auto value = toolkit::parse_whole_number(text, low, high);
    if (!value) {
        throw UsageError(option + " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + text + "'");
    }
    return *value;
}

// Checks what can be judged only after all arguments are read. The first rule broken is the one
// reported. Afterwards, a secondary rate and a secondary file are either both present or both
// absent, which _serve relies on when it opens the file.
void _check(const Options& options, bool have_files, bool no_secondary) {
    if (options.local_interface.empty()) {
        throw UsageError("--local-interface=IP is required");
    }
    in_addr address{};
    if (::inet_pton(AF_INET, options.local_interface.c_str(), &address) != 1) {
        throw UsageError("--local-interface needs an IPv4 address, not '" +
                         options.local_interface + "'");
    }
    // A rate given on the command line is at least 1, so 0 means that the option was missing.
    if (options.fps_primary == 0) {
        throw UsageError("--fps-primary N is required");
    }
    // This test and the next one together demand exactly one of the two options, so that leaving
    // out the secondary stream is an explicit choice.
    if (!options.fps_secondary && !no_secondary) {
        throw UsageError("either --fps-secondary N or --no-secondary is required");
    }
    if (options.fps_secondary && no_secondary) {
        throw UsageError("--fps-secondary and --no-secondary exclude each other");
    }
    if (!have_files) {
        throw UsageError("the file list argument files=\"PATH\";...;count=N is required");
    }
    if (options.fps_secondary && !options.files.secondary_file) {
        throw UsageError("the file list has no secondary-files=\"PATH\" for --fps-secondary");
    }
    if (!options.fps_secondary && options.files.secondary_file) {
        throw UsageError("the file list names secondary files but --no-secondary was given");
    }
}

}  // namespace

// A repeated option overwrites its earlier value, but a second file list is refused.
Options parse_options(const std::vector<std::string>& arguments) {
    Options options;
    bool have_files = false;
    bool no_secondary = false;
    ArgumentReader reader(arguments);
    while (!reader.done()) {
        // Refers to the string inside the vector, so it still names the option after value_of has
        // moved the reader on.
        const std::string& argument = reader.take();
        if (argument == "--help" || argument == "-h") {
            options.help = true;
            // Returns before _check, so --help works without the required options. A bad argument
            // ahead of it is still reported as an error.
            return options;
        } else if (argument.starts_with("--local-interface=")) {
            // "--local-interface=" is 18 characters long, so the rest is the address. An empty
            // rest is caught by _check as a missing option.
            options.local_interface = argument.substr(18);
        } else if (argument == "--local-interface") {
            options.local_interface = reader.value_of(argument);
        } else if (argument == "--pts") {
            options.pts = true;
        } else if (argument == "--fps-primary") {
            options.fps_primary =
                static_cast<int>(_number(argument, reader.value_of(argument), 1, MAX_FPS));
        } else if (argument == "--fps-secondary") {
            options.fps_secondary =
                static_cast<int>(_number(argument, reader.value_of(argument), 1, MAX_FPS));
        } else if (argument == "--no-secondary") {
            no_secondary = true;
        } else if (argument == "--unloop-pts") {
            options.unloop_pts = true;
        } else if (argument == "--shift-pts-primary-period-us") {
            options.primary_period_us =
                _number(argument, reader.value_of(argument), 1, MAX_PERIOD_US);
        } else if (argument == "--shift-pts-secondary-period-us") {
            options.secondary_period_us =
                _number(argument, reader.value_of(argument), 1, MAX_PERIOD_US);
        } else if (argument == "--frame-log") {
            options.frame_log = reader.value_of(argument);
            // _serve takes an empty path to mean no log, so an empty value would otherwise turn
            // logging off without a word.
            if (options.frame_log.empty()) {
                throw UsageError("--frame-log needs a path");
            }
        } else if (argument.starts_with("files=") || argument.starts_with("count=")) {
            // The flag is needed because the whole list is one argument: a second one would
            // replace the first, not add to it.
            if (have_files) {
                throw UsageError("the file list argument was given twice");
            }
            options.files = parse_file_list(argument);
            have_files = true;
        } else {
            throw UsageError("unknown argument '" + argument + "' (see --help)");
        }
    }
    _check(options, have_files, no_secondary);
    return options;
}

}  // namespace fennick
