/*
 * Turns the argument vector into Options in one pass, then checks what only the whole command line
 * can show. parse_options takes an option name from ArgumentReader and, where the option needs
 * one, its value, either attached with "=" or standing as the next argument. _check then tests the
 * combinations and each URL. Because of this order, a bad option or value is reported before any
 * bad combination.
 */
#include "dorvik/options.h"

#include <utility>

#include "common/numbers.h"
#include "dorvik/errors.h"
#include "dorvik/stream_url.h"

namespace dorvik {

const char* const HELP_TEXT =
    R"(usage: dorvik [--timestamps] [--disable-restart] [-s HOST]
              [--token TOKEN | -u USER -p PASSWORD] --url URL [--url URL ...] [--count N]

Stream reader: opens one RTSP session per URL (rtsps:// over TLS, or plain rtsp://), plays its
H.264 video over interleaved RTP and prints one line per received frame, a summary line every
5 s and a line with "WARNING: " on every problem. Runs until SIGTERM or SIGINT.

  --timestamps         print "{url} frame timestamp {us} us" for every complete frame
  --disable-restart    a failed session stays failed (else it reconnects after a pause)
  -s HOST              connect every session to HOST (default: the host of its URL)
  --token TOKEN        authorize with "Bearer TOKEN"
  -u USER -p PASSWORD  authorize with Basic credentials
  --url URL            a stream: rtsps://HOST[:PORT]/PATH[?QUERY] (port 322 by default) or
                       rtsp://HOST[:PORT]/PATH[?QUERY] (port 554); repeat for more
  --count N            the number of --url options (checked)
  --help               this text
)";

namespace {

constexpr std::int64_t MAX_SESSIONS = 100000;

// A cursor over the arguments: take_option first, then value_of if that option has a value. It
// holds a reference, so the vector must outlive it.
class ArgumentReader {
public:
    explicit ArgumentReader(const std::vector<std::string>& arguments) : _arguments(arguments) {}
    bool done() const { return _next >= _arguments.size(); }
    // The option's name, with an attached "=value" split off for later.
    std::string take_option() {
        std::string argument = _arguments[_next++];
        _attached.reset();
        const auto equals = argument.find('=');
        // Only long options are split, at the first "=": --token=a=b gives --token and a=b.
        // -s=host stays whole, and parse_options rejects it as unknown.
        if (argument.starts_with("--") && equals != std::string::npos) {
            _attached = argument.substr(equals + 1);
            argument.resize(equals);
        }
        return argument;
    }
    bool has_attached_value() const { return _attached.has_value(); }
    std::string value_of(const std::string& option) {
        if (_attached) {
            // An attached value counts even when empty: --token= yields an empty string and does
            // not take the next argument.
            return *std::exchange(_attached, std::nullopt);
        }
        if (done()) {
            throw UsageError(option + " needs a value");
        }
        // Taken whatever it looks like, so a password may begin with a dash; equally, "-s --url"
        // makes --url the host.
        return _arguments[_next++];
    }

private:
    const std::vector<std::string>& _arguments;
    std::size_t _next = 0;
    std::optional<std::string> _attached;
};

void _check(const Options& options, std::optional<std::int64_t> count) {
    if (options.urls.empty()) {
        throw UsageError("at least one --url URL is required");
    }
    if (count && *count != static_cast<std::int64_t>(options.urls.size())) {
        throw UsageError("--count " + std::to_string(*count) + " differs from the " +
                         std::to_string(options.urls.size()) + " URL(s) given");
    }
    // Presence decides, not content: an empty -p value still counts as given.
    if (options.user.has_value() != options.password.has_value()) {
        throw UsageError("-u USER and -p PASSWORD go together");
    }
    // Testing user is enough, since the check above ties the password to it. An empty token means
    // none was given, because parse_options refuses an empty --token.
    if (!options.token.empty() && options.user) {
        throw UsageError("--token and -u/-p exclude each other");
    }
    for (const auto& url : options.urls) {
        if (!parse_stream_url(url)) {
            throw UsageError("not an rtsps:// or rtsp:// URL: '" + url + "'");
        }
    }
}

}  // namespace

Options parse_options(const std::vector<std::string>& arguments) {
    Options options;
    // Kept out of Options, as it serves only to check the number of URLs.
    std::optional<std::int64_t> count;
    ArgumentReader reader(arguments);
    while (!reader.done()) {
        const std::string option = reader.take_option();
        // Flags are singled out so that an attached value is refused: otherwise --timestamps=no
        // would drop the "no" and switch timestamps on.
        const bool is_flag = option == "--help" || option == "-h" || option == "--timestamps" ||
                             option == "--disable-restart";
        if (is_flag && reader.has_attached_value()) {
            throw UsageError(option + " takes no value");
        }
        if (option == "--help" || option == "-h") {
            // Returns before _check, so --help works without a --url; a bad argument standing
            // before it has already thrown.
            options.help = true;
            return options;
        } else if (option == "--timestamps") {
            options.timestamps = true;
        } else if (option == "--disable-restart") {
            options.disable_restart = true;
        } else if (option == "-s") {
            options.server = reader.value_of(option);
            // An empty server stands for "use the URL's host" in Options, so an empty -s would
            // otherwise pass as if it had not been given.
            if (options.server.empty()) {
                throw UsageError("-s needs a host");
            }
        } else if (option == "--token") {
            options.token = reader.value_of(option);
            if (options.token.empty()) {
                throw UsageError("--token needs a token");
            }
        } else if (option == "-u") {
            options.user = reader.value_of(option);
        } else if (option == "-p") {
            options.password = reader.value_of(option);
        } else if (option == "--url") {
            // Only --url accumulates; repeating another option that takes a value keeps the last
            // one.
            options.urls.push_back(reader.value_of(option));
        } else if (option == "--count") {
            const std::string text = reader.value_of(option);
            count = toolkit::parse_whole_number(text, 1, MAX_SESSIONS);
            if (!count) {
                throw UsageError("--count must be a whole number from 1 to " +
                                 std::to_string(MAX_SESSIONS) + ", not '" + text + "'");
            }
        } else {
            throw UsageError("unknown argument '" + option + "' (see --help)");
        }
    }
    _check(options, count);
    return options;
}

}  // namespace dorvik
