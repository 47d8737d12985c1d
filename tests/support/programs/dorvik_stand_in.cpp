// Stands in for the stream reader in tests and demos on the simulated box (testbed/). It takes the
// reader's argument vector as the benchmark builds it and prints what a healthy reader prints,
// without opening any connection (its output never depends on the network or the server):
//   - with --timestamps, for every session one frame line per frame interval,
//     "{url}: timestamp {pts} us", the timestamps advancing by exactly one frame interval
//     (live sessions from the current time, archive sessions from their "pos");
//   - every QUARVEL_STANDIN_DORVIK_SUMMARY_S seconds a summary line,
//     "Sessions summary: Total bitrate B MBit/s, working sessions W, failed F, bytes read N".
// It runs until SIGTERM, SIGINT or the end of its parent. One write per frame interval for all
// sessions keeps it cheap at hundreds of sessions.
//
// Arguments: --timestamps, --disable-restart, -s IP, --token T or -u USER -p PASSWORD (taken and
// never shown), --url URL (repeated), --count N (sessions; the URLs are used in turn). Unknown
// options are ignored.
//
// Environment:
//   QUARVEL_STANDIN_DORVIK_FPS=30          frame rate of every session (1 to 240)
//   QUARVEL_STANDIN_DORVIK_SUMMARY_S=10    seconds between summary lines (1 to 3600)
//   QUARVEL_STANDIN_DORVIK_FAULT           scripted faults, comma-separated, KIND@Ts[:ARG], T in
//                                          seconds after the start (fractions allowed):
//       warning@T          a warning line
//       jump@T             one frame of a session is skipped (a timestamp jump: a frame drop)
//       stall@T            a session stops delivering frames
//       lag@T:MS           a session pauses for MS milliseconds, then goes on where it was
//       failed-sessions@T  a session fails: it stops, and summaries count it failed (one at once)
//       silence@T          nothing more is printed
//       exit@T[:CODE]      exits with CODE (default 1)
//   QUARVEL_STANDIN_DORVIK_FAULT_STREAM    the stream id (quarvel_stream_id) of the session the
//                                          faults of one session hit; default: the first session
//
// Exit status: killed by SIGTERM as usual; 0 when its parent or its reader went away; 2 for
// unusable arguments or environment; CODE for exit@.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::int64_t FRAME_BYTES = 16000;
constexpr int EXIT_USAGE = 2;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "dorvik_stand_in: %s\n", message.c_str());
    std::exit(EXIT_USAGE);
}

std::int64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

std::int64_t realtime_us() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

std::optional<std::int64_t> whole_number(std::string_view text, std::int64_t low,
                                         std::int64_t high) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < low ||
        value > high) {
        return std::nullopt;
    }
    return value;
}

// "5", "5s", "0.5s": microseconds.
std::optional<std::int64_t> seconds_us(std::string_view text) {
    if (text.ends_with('s')) {
        text.remove_suffix(1);
    }
    const std::string copy(text);
    char* end = nullptr;
    const double seconds = std::strtod(copy.c_str(), &end);
    if (copy.empty() || end != copy.c_str() + copy.size() || !(seconds >= 0) || seconds > 86400) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(seconds * 1e6);
}

int setting(const char* name, int fallback, int low, int high) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    const auto value = whole_number(text, low, high);
    if (!value) {
        die(std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
            std::to_string(high));
    }
    return static_cast<int>(*value);
}

struct Session {
    std::string url;
    std::string id;
    std::int64_t base_pts_us = 0;
    std::int64_t frames = 0;        // frame intervals passed: frames printed and frames skipped
    std::int64_t delay_frames = 0;  // frame intervals it is behind the clock (pauses)
    bool stalled = false;
    bool failed = false;
};

// The query parameter `key` of a URL ("" when absent).
std::string_view query_value(std::string_view url, std::string_view key) {
    const auto query = url.find('?');
    if (query == std::string_view::npos) {
        return {};
    }
    std::string_view rest = url.substr(query + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view part = rest.substr(0, amp);
        if (part.size() > key.size() && part.starts_with(key) && part[key.size()] == '=') {
            return part.substr(key.size() + 1);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        rest = rest.substr(amp + 1);
    }
    return {};
}

Session make_session(const std::string& url, std::size_t index, std::int64_t now_us) {
    Session session;
    session.url = url;
    session.id = std::string(query_value(url, "quarvel_stream_id"));
    if (session.id.empty()) {
        session.id = "session" + std::to_string(index);
    }
    const auto pos_ms = whole_number(query_value(url, "pos"), 0, INT64_MAX / 1000);
    session.base_pts_us = pos_ms ? *pos_ms * 1000 : now_us;
    return session;
}

struct Options {
    bool timestamps = false;
    std::vector<std::string> urls;
    std::optional<std::int64_t> count;
};

Options parse_arguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--timestamps") {
            options.timestamps = true;
        } else if (arg == "--url" && has_value) {
            options.urls.emplace_back(argv[++i]);
        } else if (arg == "--count" && has_value) {
            options.count = whole_number(argv[++i], 1, 100000);
            if (!options.count) {
                die("--count must be a whole number from 1 to 100000");
            }
        } else if ((arg == "-s" || arg == "-u" || arg == "-p" || arg == "--token") && has_value) {
            ++i;  // the server and the credentials: nothing to connect to here
        }
    }
    if (options.urls.empty()) {
        die("at least one --url URL is required");
    }
    return options;
}

enum class FaultKind { warning, jump, stall, lag, failed_sessions, silence, exit };

struct Fault {
    FaultKind kind;
    std::int64_t at_us = 0;
    std::int64_t arg = 0;
    bool done = false;
};

Fault parse_fault(std::string_view fault_text) {
    static const struct {
        std::string_view name;
        FaultKind kind;
    } kinds[] = {{"warning", FaultKind::warning},
                 {"jump", FaultKind::jump},
                 {"stall", FaultKind::stall},
                 {"lag", FaultKind::lag},
                 {"failed-sessions", FaultKind::failed_sessions},
                 {"silence", FaultKind::silence},
                 {"exit", FaultKind::exit}};
    const auto at = fault_text.find('@');
    const auto colon = fault_text.find(':', at == std::string_view::npos ? 0 : at);
    const std::string_view name = fault_text.substr(0, at);
    for (const auto& k : kinds) {
        if (at == std::string_view::npos || name != k.name) {
            continue;
        }
        const auto at_us = seconds_us(fault_text.substr(at + 1, colon - at - 1));
        std::optional<std::int64_t> arg = k.kind == FaultKind::exit ? 1 : 0;
        if (colon != std::string_view::npos) {
            arg = k.kind == FaultKind::exit ? whole_number(fault_text.substr(colon + 1), 0, 255)
                  : k.kind == FaultKind::lag
                      ? whole_number(fault_text.substr(colon + 1), 1, 3'600'000)
                      : std::nullopt;
        } else if (k.kind == FaultKind::lag) {
            arg = std::nullopt;
        }
        if (at_us && arg) {
            return {k.kind, *at_us, *arg};
        }
    }
    die("unusable fault '" + std::string(fault_text) +
        "' in QUARVEL_STANDIN_DORVIK_FAULT (warning@T, jump@T, stall@T, lag@T:MS, "
        "failed-sessions@T, silence@T, exit@T[:CODE])");
}

std::vector<Fault> parse_faults(const char* text) {
    std::vector<Fault> faults;
    std::string_view rest = text ? text : "";
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        faults.push_back(parse_fault(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return faults;
}

// Writes all of `text` to standard output; a reader that went away ends the program.
void write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EPIPE) {
            std::exit(0);
        } else {
            std::perror("dorvik_stand_in: write");
            std::exit(1);
        }
    }
}

void append_number(std::string& out, std::int64_t value) {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

class Reader {
public:
    Reader(std::vector<Session> sessions, std::size_t fault_session, bool timestamps, int fps,
           int summary_s)
        : _sessions(std::move(sessions)),
          _target(_sessions.at(fault_session)),
          _timestamps(timestamps),
          _fps(fps),
          _summary_every_us(std::int64_t{summary_s} * 1'000'000),
          _next_summary_us(_summary_every_us) {}

    // Everything due `elapsed_us` after the start, appended to `out`.
    void advance(std::int64_t elapsed_us, std::vector<Fault>& faults, std::string& out) {
        bool summary_now = false;
        for (auto& fault : faults) {
            if (!fault.done && elapsed_us >= fault.at_us) {
                fault.done = true;
                summary_now = apply(fault, out) || summary_now;
            }
        }
        if (_silent) {
            return;
        }
        const std::int64_t due = elapsed_us * _fps / 1'000'000 + 1;  // frames 0 .. now
        for (auto& session : _sessions) {
            while (!session.stalled && session.frames < due - session.delay_frames) {
                if (_timestamps) {
                    frame_line(session, out);
                }
                ++session.frames;
                _bytes_since_summary += FRAME_BYTES;
                _bytes_total += FRAME_BYTES;
            }
        }
        if (summary_now || elapsed_us >= _next_summary_us) {
            summary_line(elapsed_us, out);
            _next_summary_us = elapsed_us + _summary_every_us;
        }
    }

    // When the next frame interval begins.
    std::int64_t next_frame_us(std::int64_t elapsed_us) const {
        const std::int64_t next = elapsed_us * _fps / 1'000'000 + 1;
        return (next * 1'000'000 + _fps - 1) / _fps;
    }

    bool silent() const { return _silent; }

private:
    // Applies a fault; true when it calls for a summary line at once.
    bool apply(const Fault& fault, std::string& out) {
        switch (fault.kind) {
            case FaultKind::warning:
                if (!_silent) {
                    out += "Session " + _target.id +
                           ": WARNING: RTSP session interrupted: connection reset by peer\n";
                }
                return false;
            case FaultKind::jump:
                ++_target.frames;  // that frame's interval passes without a line
                return false;
            case FaultKind::stall:
                _target.stalled = true;
                return false;
            case FaultKind::lag:
                _target.delay_frames += (fault.arg * _fps + 999) / 1000;
                return false;
            case FaultKind::failed_sessions:
                _target.stalled = true;
                _target.failed = true;
                return true;
            case FaultKind::silence:
                _silent = true;
                return false;
            case FaultKind::exit:
                write_all(out);
                std::exit(static_cast<int>(fault.arg));
        }
        return false;
    }

    void frame_line(const Session& session, std::string& out) const {
        out += session.url;
        out += ": timestamp ";
        append_number(out, session.base_pts_us + session.frames * 1'000'000 / _fps);
        out += " us\n";
    }

    void summary_line(std::int64_t elapsed_us, std::string& out) {
        int failed = 0;
        for (const auto& session : _sessions) {
            failed += session.failed ? 1 : 0;
        }
        const std::int64_t span_us = std::max<std::int64_t>(elapsed_us - _last_summary_us, 1);
        const double mbit_s = static_cast<double>(_bytes_since_summary) * 8.0 /
                              (static_cast<double>(span_us) / 1e6) / 1e6;
        char line[200];
        std::snprintf(line, sizeof line,
                      "Sessions summary: Total bitrate %.2f MBit/s, working sessions %zu, "
                      "failed %d, bytes read %lld\n",
                      mbit_s, _sessions.size() - static_cast<std::size_t>(failed), failed,
                      static_cast<long long>(_bytes_total));
        out += line;
        _bytes_since_summary = 0;
        _last_summary_us = elapsed_us;
    }

    std::vector<Session> _sessions;
    Session& _target;
    bool _timestamps;
    std::int64_t _fps;
    std::int64_t _summary_every_us;
    std::int64_t _next_summary_us;
    std::int64_t _last_summary_us = 0;
    std::int64_t _bytes_since_summary = 0;
    std::int64_t _bytes_total = 0;
    bool _silent = false;
};

void sleep_until_us(std::int64_t start_us, std::int64_t elapsed_us) {
    const std::int64_t at = start_us + elapsed_us;
    const timespec deadline{static_cast<time_t>(at / 1'000'000),
                            static_cast<long>(at % 1'000'000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A parent may hand down blocked or ignored signals; SIGTERM must end this program.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);  // a reader that went away shows as EPIPE
    const pid_t parent = ::getppid();

    const Options options = parse_arguments(argc, argv);
    const int fps = setting("QUARVEL_STANDIN_DORVIK_FPS", 30, 1, 240);
    const int summary_s = setting("QUARVEL_STANDIN_DORVIK_SUMMARY_S", 10, 1, 3600);
    std::vector<Fault> faults = parse_faults(std::getenv("QUARVEL_STANDIN_DORVIK_FAULT"));

    const std::int64_t now = realtime_us();
    const std::size_t count =
        options.count ? static_cast<std::size_t>(*options.count) : options.urls.size();
    std::vector<Session> sessions;
    for (std::size_t i = 0; i < count; ++i) {
        sessions.push_back(make_session(options.urls[i % options.urls.size()], i, now));
    }
    std::size_t fault_session = 0;
    if (const char* id = std::getenv("QUARVEL_STANDIN_DORVIK_FAULT_STREAM"); id && *id) {
        while (fault_session < sessions.size() && sessions[fault_session].id != id) {
            ++fault_session;
        }
        if (fault_session == sessions.size()) {
            die(std::string("QUARVEL_STANDIN_DORVIK_FAULT_STREAM: no session with stream id ") +
                id);
        }
    }
    std::fprintf(stderr, "dorvik_stand_in: %zu session(s) at %d fps\n", sessions.size(), fps);

    Reader reader(std::move(sessions), fault_session, options.timestamps, fps, summary_s);
    const std::int64_t start_us = monotonic_us();
    std::string out;
    while (true) {
        const std::int64_t elapsed_us = monotonic_us() - start_us;
        reader.advance(elapsed_us, faults, out);
        if (!out.empty()) {
            write_all(out);
            out.clear();
        }
        if (::getppid() != parent) {
            return 0;
        }
        std::int64_t wake =
            reader.silent() ? elapsed_us + 1'000'000 : reader.next_frame_us(elapsed_us);
        for (const auto& fault : faults) {
            if (!fault.done && fault.at_us < wake) {
                wake = fault.at_us;
            }
        }
        sleep_until_us(start_us, wake);
    }
}
