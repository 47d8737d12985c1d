// Stands in for the virtual camera tool in tests and demos on the simulated box (testbed/). It
// takes the tool's argument vector as the benchmark builds it and, instead of serving video, tells
// the server stand-in (testbed/corvane) through its test-only control path that the cameras exist:
// the server then lists them as discovered and Online. It renews that announcement every few
// seconds until SIGTERM (or SIGINT, SIGHUP, or the end of its parent), then withdraws it, which
// turns the cameras Offline, and exits 0. Cameras of a tool that dies without a word go Offline
// when their lease runs out.
//
// Arguments used: --local-interface=IP (the host the cameras are offered on) and the file list
// argument files="...";secondary-files="...";count=N. The frame-rate, timestamp and shift options
// are accepted and ignored, and so is any unknown option; the video files are not read. With
// --frame-log PATH the tool's events go to that file as well.
//
// Environment (never the command line, so no secret shows in a process listing):
//   QUARVEL_STANDIN_SERVER=https://IP:PORT   the server stand-in (only this address is contacted)
//   QUARVEL_STANDIN_AUTH=USER:PASSWORD       its API user
//   QUARVEL_STANDIN_FENNICK_FAULT            a scripted misbehaviour:
//       exit@Ts[:CODE]   exits with CODE (default 1) T seconds after the start, without a goodbye
//       no-cameras       never announces a camera (camera discovery times out)
//       orphan-runs-on   does not notice the end of its parent, as the real tool may not
//
// Exit status: 0 after SIGTERM, 2 for unusable arguments or environment, CODE for exit@.
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto RENEW_EVERY = std::chrono::seconds(3);
constexpr int LEASE_SECONDS = 15;
constexpr long REQUEST_TIMEOUT_MS = 5000;
constexpr long GOODBYE_TIMEOUT_MS = 3000;  // SIGTERM should end the tool promptly

constexpr int EXIT_USAGE = 2;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "fennick_stand_in: %s\n", message.c_str());
    std::exit(EXIT_USAGE);
}

struct Options {
    std::string local_interface;
    int count = 0;
    std::string frame_log;
};

// A whole number in [low, high], or nothing.
std::optional<long> whole_number(std::string_view text, long low, long high) {
    if (text.empty() || text.size() > 9) {
        return std::nullopt;
    }
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// files="...";secondary-files="...";count=N: the count. File names may hold ';' only inside
// their quotes, so the count is the last part.
std::optional<int> count_of_file_list(std::string_view arg) {
    const auto pos = arg.rfind(";count=");
    const auto start =
        pos == std::string_view::npos ? (arg.starts_with("count=") ? 0 : arg.size()) : pos + 1;
    if (start >= arg.size()) {
        return std::nullopt;
    }
    const auto value = whole_number(arg.substr(start + 6), 1, 10000);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

Options parse_arguments(int argc, char** argv) {
    Options options;
    bool have_count = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg.starts_with("--local-interface=")) {
            options.local_interface = arg.substr(18);
        } else if (arg == "--frame-log" && has_value) {
            options.frame_log = argv[++i];
        } else if ((arg == "--fps-primary" || arg == "--fps-secondary" ||
                    arg == "--shift-pts-primary-period-us" ||
                    arg == "--shift-pts-secondary-period-us") &&
                   has_value) {
            ++i;  // their values change nothing here
        } else if (arg.starts_with("files=") || arg.starts_with("count=")) {
            const auto count = count_of_file_list(arg);
            if (!count) {
                die("no camera count from 1 to 10000 in the file list argument");
            }
            options.count = *count;
            have_count = true;
        }
    }
    if (options.local_interface.empty()) {
        die("--local-interface=IP is required");
    }
    if (!have_count) {
        die("the file list argument files=\"...\";count=N is required");
    }
    return options;
}

struct Fault {
    bool no_cameras = false;
    bool orphan_runs_on = false;
    std::optional<Clock::duration> exit_after;
    int exit_code = 1;
};

Fault parse_fault(const char* text) {
    Fault fault;
    if (text == nullptr || *text == '\0') {
        return fault;
    }
    const std::string_view fault_text = text;
    if (fault_text == "no-cameras") {
        fault.no_cameras = true;
        return fault;
    }
    if (fault_text == "orphan-runs-on") {
        fault.orphan_runs_on = true;
        return fault;
    }
    if (fault_text.starts_with("exit@")) {
        std::string_view rest = fault_text.substr(5);
        const auto colon = rest.find(':');
        std::string_view time = rest.substr(0, colon);
        if (time.ends_with('s')) {
            time.remove_suffix(1);
        }
        char* end = nullptr;
        const std::string time_text(time);
        const double seconds = std::strtod(time_text.c_str(), &end);
        const bool time_ok = !time_text.empty() && end == time_text.c_str() + time_text.size() &&
                             seconds >= 0 && seconds < 86400;
        std::optional<long> code = 1;
        if (colon != std::string_view::npos) {
            code = whole_number(rest.substr(colon + 1), 0, 255);
        }
        if (time_ok && code) {
            fault.exit_after =
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            fault.exit_code = static_cast<int>(*code);
            return fault;
        }
    }
    die("QUARVEL_STANDIN_FENNICK_FAULT must be exit@Ts[:CODE], no-cameras or orphan-runs-on");
}

// The events of the tool, on standard output and in the frame log when one was asked for.
class EventLog {
public:
    explicit EventLog(const std::string& frame_log) {
        if (!frame_log.empty()) {
            _file.open(frame_log, std::ios::trunc);
            if (!_file) {
                die("cannot write the frame log " + frame_log);
            }
        }
    }

    void line(const std::string& text) {
        std::printf("fennick_stand_in: %s\n", text.c_str());
        std::fflush(stdout);
        if (_file.is_open()) {
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
            _file << stamp << ' ' << text << '\n' << std::flush;
        }
    }

private:
    std::ofstream _file;
};

// The server stand-in's control path over HTTPS (its certificate is self-signed).
class ControlPath {
public:
    ControlPath(std::string server, std::string auth)
        : _server(std::move(server)), _auth(std::move(auth)), _curl(curl_easy_init()) {
        if (_curl == nullptr) {
            die("curl_easy_init failed");
        }
    }
    ~ControlPath() {
        curl_easy_cleanup(_curl);
        curl_slist_free_all(_headers);
    }
    ControlPath(const ControlPath&) = delete;
    ControlPath& operator=(const ControlPath&) = delete;

    // The reply's JSON, or nothing with `error` set.
    std::optional<nlohmann::json> request(const char* method, const std::string& path,
                                          const std::string& body, long timeout_ms) {
        _reply.clear();
        const std::string url = _server + "/" + path;
        curl_easy_reset(_curl);
        curl_slist_free_all(_headers);
        _headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(_curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(_curl, CURLOPT_CUSTOMREQUEST, method);
        curl_easy_setopt(_curl, CURLOPT_HTTPHEADER, _headers);
        if (!body.empty()) {
            curl_easy_setopt(_curl, CURLOPT_POSTFIELDS, body.c_str());
        }
        curl_easy_setopt(_curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(_curl, CURLOPT_USERPWD, _auth.c_str());
        curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(_curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(_curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, 3000L));
        curl_easy_setopt(_curl, CURLOPT_TIMEOUT_MS, timeout_ms);
        curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, &ControlPath::collect);
        curl_easy_setopt(_curl, CURLOPT_WRITEDATA, &_reply);
        const CURLcode code = curl_easy_perform(_curl);
        if (code != CURLE_OK) {
            error = url + ": " + curl_easy_strerror(code);
            return std::nullopt;
        }
        long status = 0;
        curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            error = url + ": HTTP " + std::to_string(status) + " " + _reply.substr(0, 300);
            return std::nullopt;
        }
        auto json = nlohmann::json::parse(_reply, nullptr, false);
        if (json.is_discarded()) {
            error = url + ": the reply is not JSON";
            return std::nullopt;
        }
        return json;
    }

    std::string error;

private:
    static size_t collect(char* data, size_t size, size_t count, void* user) {
        auto* reply = static_cast<std::string*>(user);
        if (reply->size() < 65536) {
            reply->append(data, size * count);
        }
        return size * count;
    }

    std::string _server;
    std::string _auth;
    CURL* _curl;
    curl_slist* _headers = nullptr;
    std::string _reply;
};

std::string make_owner() {
    std::random_device random;
    char text[64];
    std::snprintf(text, sizeof text, "fennick-%ld-%08x", static_cast<long>(::getpid()), random());
    return text;
}

std::string server_from_environment() {
    const char* server = std::getenv("QUARVEL_STANDIN_SERVER");
    std::string text = server ? server : "";
    while (text.ends_with('/')) {
        text.pop_back();
    }
    if (!text.starts_with("https://") || text.size() == 8 ||
        text.find_first_of(" \t\r\n") != std::string::npos) {
        die("QUARVEL_STANDIN_SERVER must be the server stand-in's https://IP:PORT");
    }
    return text;
}

std::string auth_from_environment() {
    const char* auth = std::getenv("QUARVEL_STANDIN_AUTH");
    if (auth == nullptr || std::string_view(auth).find(':') == std::string_view::npos) {
        die("QUARVEL_STANDIN_AUTH must be the server's API USER:PASSWORD");
    }
    return auth;
}

// Waits for SIGTERM, SIGINT or SIGHUP (blocked in main) until `deadline`; true when one came.
bool signalled_before(const sigset_t& signals, Clock::time_point deadline) {
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                     static_cast<long>(ns % 1'000'000'000)};
    return ::sigtimedwait(&signals, nullptr, &timeout) > 0;
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);  // taken by sigtimedwait, never lost
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t parent = ::getppid();

    const Options options = parse_arguments(argc, argv);
    const Fault fault = parse_fault(std::getenv("QUARVEL_STANDIN_FENNICK_FAULT"));
    const std::string server = fault.no_cameras ? "" : server_from_environment();
    const std::string auth = fault.no_cameras ? "" : auth_from_environment();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ControlPath control(server, auth);
    EventLog events(options.frame_log);
    const std::string owner = make_owner();
    const nlohmann::json announcement = {{"owner", owner},
                                         {"host", options.local_interface},
                                         {"count", options.count},
                                         {"leaseSeconds", LEASE_SECONDS}};

    const auto started = Clock::now();
    events.line("started " + std::to_string(options.count) + " virtual camera(s) on " +
                options.local_interface + (fault.no_cameras ? " (announcing none)" : ""));
    bool announced = false;
    std::string last_error;
    auto next_renewal = started;
    while (true) {
        const auto now = Clock::now();
        if (fault.exit_after && now >= started + *fault.exit_after) {
            events.line("exits with code " + std::to_string(fault.exit_code) + " (scripted)");
            return fault.exit_code;
        }
        if (!fault.orphan_runs_on && ::getppid() != parent) {
            events.line("parent ended");
            break;
        }
        if (!fault.no_cameras && now >= next_renewal) {
            next_renewal = now + RENEW_EVERY;
            const auto reply = control.request("POST", "standin/virtualCameras",
                                               announcement.dump(), REQUEST_TIMEOUT_MS);
            if (!reply) {
                if (control.error != last_error) {
                    std::fprintf(stderr, "fennick_stand_in: announcing failed: %s\n",
                                 control.error.c_str());
                    last_error = control.error;
                }
            } else {
                last_error.clear();
                if (!announced) {
                    events.line("announced to " + server + ": " +
                                std::to_string(reply->value("online", 0)) + " camera(s) Online");
                    announced = true;
                }
            }
        }
        auto wake = fault.no_cameras ? now + RENEW_EVERY : next_renewal;
        if (fault.exit_after) {
            wake = std::min(wake, started + *fault.exit_after);
        }
        if (signalled_before(signals, wake)) {
            break;
        }
    }
    if (!fault.no_cameras) {
        const auto reply =
            control.request("DELETE", "standin/virtualCameras/" + owner, "", GOODBYE_TIMEOUT_MS);
        if (reply) {
            events.line("withdrawn: " + std::to_string(reply->value("offline", 0)) +
                        " camera(s) Offline");
        } else {
            std::fprintf(stderr, "fennick_stand_in: withdrawing failed: %s\n",
                         control.error.c_str());
        }
    }
    return 0;
}
