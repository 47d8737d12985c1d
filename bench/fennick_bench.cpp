// The virtual-camera tool's cost on the host, next to the obvious alternative: one
// `ffmpeg -re -stream_loop -1 -c copy -f mpegts` process per camera doing the same job.
//
// For each camera count (default 1, 50 and 200), in one run, side by side:
//   fennick: one process serving N cameras (primary and secondary) on 127.0.0.1, every stream
//            read by a drain thread of this program over HTTP, as the server would pull it;
//   ffmpeg:  N processes, each playing both files of one camera in real time as two MPEG-TS
//            outputs over TCP to a drain thread of this program: the same job, socket included.
// The drains read in 64 KiB steps (SO_RCVLOWAT): on loopback, waking the reader is paid by the
// sender, and that cost is neither side's. After a warm-up, the CPU time of each side over the
// same window (the scheduler's run time of every thread) divided by N is its CPU per camera;
// fennick's resident set comes from /proc at the end. Then fennick runs the largest count once more
// with its frame log for the pacing figures: the mean interval between the frames a stream sent,
// and the lateness of each frame (sent - due).
//
// Targets (exit status 1 when one fails): fennick's CPU per camera at most 1/5 of ffmpeg's at
// every count; RSS at the largest count at most 20 MB above RSS at the smallest; mean frame
// interval within 0.1 % of 1/fps; 99th percentile of the lateness under 2 ms.
//
// Runs in a network namespace of its own (needs root), so port 4985 and the discovery
// multicast never meet the machine's network.
//
// Usage: fennick_bench [--fennick PATH] [--media DIR] [--counts 1,50,200] [--seconds 20]
//                      [--pacing-seconds 60] [--no-ffmpeg]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr int FPS_PRIMARY = 30;
constexpr int FPS_SECONDARY = 7;
constexpr double TARGET_CPU_SHARE = 0.2;
constexpr double TARGET_RSS_GROWTH_MB = 20;
constexpr double TARGET_INTERVAL_ERROR = 0.001;
constexpr double TARGET_P99_LATENESS_MS = 2;
constexpr auto WARM_UP = 4s;
// ffmpeg sends both streams of its camera over TCP to a drain, as fennick's are pulled.
constexpr std::uint16_t FFMPEG_DRAIN_PORT = 4986;
constexpr const char* FFMPEG_OUTPUT = "tcp://127.0.0.1:4986";

struct Options {
    std::string fennick = QUARVEL_BENCH_FENNICK;
    std::string media = QUARVEL_BENCH_MEDIA_DIR;
    std::vector<int> counts{1, 50, 200};
    int seconds = 20;
    int pacing_seconds = 60;
    bool ffmpeg = true;
};

[[noreturn]] void usage_error(const std::string& what) {
    std::fprintf(stderr, "fennick_bench: %s\n", what.c_str());
    std::exit(2);
}

std::vector<int> parse_counts(const std::string& text) {
    std::vector<int> counts;
    std::stringstream in(text);
    std::string piece;
    while (std::getline(in, piece, ',')) {
        const int count = std::atoi(piece.c_str());
        if (count < 1)
            usage_error("bad camera count '" + piece + "'");
        counts.push_back(count);
    }
    if (counts.empty())
        usage_error("no camera count");
    std::sort(counts.begin(), counts.end());
    return counts;
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--fennick")
            options.fennick = value();
        else if (arg == "--media")
            options.media = value();
        else if (arg == "--counts")
            options.counts = parse_counts(value());
        else if (arg == "--seconds")
            options.seconds = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--pacing-seconds")
            options.pacing_seconds = std::max(0, std::atoi(value().c_str()));
        else if (arg == "--no-ffmpeg")
            options.ffmpeg = false;
        else
            usage_error("unknown argument '" + arg + "'");
    }
    return options;
}

// --- processes -----------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& args, bool quiet) {
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error(fmt::format("cannot start {}: {}", args[0], std::strerror(error)));
    return pid;
}

void stop_all(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids)
        kill(pid, SIGTERM);
    for (const pid_t pid : pids)
        waitpid(pid, nullptr, 0);
}

// CPU time of a live process, in seconds: the scheduler's run time of each of its threads
// (/proc/PID/task/TID/schedstat, in ns). The tick-sampled utime + stime of /proc/PID/stat has
// 10 ms steps, too coarse for a process that uses a few ms a second.
double cpu_seconds(pid_t pid) {
    const std::string tasks = fmt::format("/proc/{}/task", pid);
    std::error_code error;
    std::filesystem::directory_iterator threads(tasks, error);
    if (error)
        throw std::runtime_error(fmt::format("process {} is gone", pid));
    double total = 0;
    for (const auto& thread : threads) {
        std::ifstream file(thread.path() / "schedstat");
        unsigned long long run_ns = 0;
        if (file >> run_ns)
            total += static_cast<double>(run_ns) / 1e9;
    }
    return total;
}

double cpu_seconds(const std::vector<pid_t>& pids) {
    double total = 0;
    for (const pid_t pid : pids)
        total += cpu_seconds(pid);
    return total;
}

double rss_megabytes(pid_t pid) {
    std::ifstream file(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    }
    throw std::runtime_error(fmt::format("no VmRSS for process {}", pid));
}

// CPU seconds per wall second of `pids` over `window`, after `WARM_UP`.
double cpu_share(const std::vector<pid_t>& pids, std::chrono::seconds window) {
    std::this_thread::sleep_for(WARM_UP);
    const double before = cpu_seconds(pids);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const double used = cpu_seconds(pids) - before;
    return used / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// --- the streams' readers --------------------------------------------------------------------

std::string mac_of(int index) {
    return fmt::format("92-61-00-00-00-{:02X}", index);
}

int connect_loopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads streams and throws the bytes away, on one epoll thread: either it pulls every stream of
// `count` fennick cameras, or it accepts whatever connects to `port` (ffmpeg's outputs).
class Drain {
public:
    struct Pull {
        int count;
    };
    struct Accept {
        std::uint16_t port;
    };

    explicit Drain(Pull pull) {
        _epoll = epoll_create1(EPOLL_CLOEXEC);
        for (int index = 1; index <= pull.count; ++index) {
            for (const char* query : {"", "?stream=1"})
                open_stream(fmt::format("/{}{}", mac_of(index), query));
        }
        _thread = std::thread([this] { run(); });
    }
    explicit Drain(Accept accept) {
        _epoll = epoll_create1(EPOLL_CLOEXEC);
        _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(accept.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(_listener, 1024) != 0) {
            throw std::runtime_error(fmt::format("cannot listen on 127.0.0.1:{}: {}", accept.port,
                                                 std::strerror(errno)));
        }
        watch(_listener);
        _thread = std::thread([this] { run(); });
    }
    ~Drain() {
        _stop = true;
        _thread.join();
        for (const int fd : _fds)
            close(fd);
        if (_listener >= 0)
            close(_listener);
        close(_epoll);
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

    std::uint64_t bytes() const { return _bytes; }
    int closed() const { return _closed; }

private:
    void open_stream(const std::string& path) {
        const int fd = connect_loopback(4985);
        if (fd < 0)
            throw std::runtime_error("cannot connect to fennick on 127.0.0.1:4985");
        const std::string request =
            fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:4985\r\n\r\n", path);
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            throw std::runtime_error("cannot send a request to fennick");
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        watch(fd);
        _fds.push_back(fd);
    }

    void watch(int fd) {
        if (fd != _listener) {
            // Woken per 64 KiB rather than per segment: on loopback the sender pays for waking
            // the reader, and that cost belongs to neither side being measured.
            const int low_water = 1 << 16;
            setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low_water, sizeof low_water);
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &event);
    }

    void accept_all() {
        for (;;) {
            const int fd = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                return;
            watch(fd);
            _fds.push_back(fd);
        }
    }

    void run() {
        std::vector<char> buffer(1 << 16);
        std::vector<epoll_event> events(256);
        while (!_stop) {
            const int ready =
                epoll_wait(_epoll, events.data(), static_cast<int>(events.size()), 100);
            for (int i = 0; i < ready; ++i) {
                const int fd = events[i].data.fd;
                if (fd == _listener) {
                    accept_all();
                    continue;
                }
                for (;;) {
                    const ssize_t got = read(fd, buffer.data(), buffer.size());
                    if (got > 0) {
                        _bytes += static_cast<std::uint64_t>(got);
                        continue;
                    }
                    if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                        epoll_ctl(_epoll, EPOLL_CTL_DEL, fd, nullptr);
                        ++_closed;
                    }
                    break;
                }
            }
        }
    }

    int _epoll = -1;
    int _listener = -1;
    std::vector<int> _fds;  // the drain thread adds accepted ones; closed after it has ended
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::atomic<std::uint64_t> _bytes{0};
    std::atomic<int> _closed{0};
};

// --- the two sides -------------------------------------------------------------------------

std::vector<std::string> fennick_args(const Options& options, int count,
                                      const std::string& frame_log) {
    std::vector<std::string> args{
        options.fennick,
        "--local-interface=127.0.0.1",
        "--pts",
        "--fps-primary",
        std::to_string(FPS_PRIMARY),
        "--fps-secondary",
        std::to_string(FPS_SECONDARY),
        fmt::format(R"(files="{}/high.ts";secondary-files="{}/low.ts";count={})", options.media,
                    options.media, count),
        "--unloop-pts",
        "--shift-pts-primary-period-us",
        "10033334",
        "--shift-pts-secondary-period-us",
        "10000000"};
    if (!frame_log.empty()) {
        args.push_back("--frame-log");
        args.push_back(frame_log);
    }
    return args;
}

void wait_for_port() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = connect_loopback(4985);
        if (fd >= 0) {
            close(fd);
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("fennick did not listen on 127.0.0.1:4985 within 10 s");
}

struct FennickFigures {
    double cpu_share = 0;
    double rss_mb = 0;
    double mbit_per_second = 0;
    int closed_streams = 0;
};

FennickFigures measure_fennick(const Options& options, int count, std::chrono::seconds window,
                               const std::string& frame_log = {}) {
    const pid_t pid = spawn(fennick_args(options, count, frame_log), false);
    FennickFigures figures;
    try {
        wait_for_port();
        Drain drain(Drain::Pull{count});
        const auto start = std::chrono::steady_clock::now();
        figures.cpu_share = cpu_share({pid}, window);
        figures.rss_mb = rss_megabytes(pid);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        figures.mbit_per_second = static_cast<double>(drain.bytes()) * 8 / 1e6 / seconds;
        figures.closed_streams = drain.closed();
    } catch (...) {
        stop_all({pid});
        throw;
    }
    stop_all({pid});
    return figures;
}

double measure_ffmpeg(const Options& options, int count, std::chrono::seconds window) {
    std::vector<pid_t> pids;
    const Drain drain(Drain::Accept{FFMPEG_DRAIN_PORT});
    try {
        for (int index = 0; index < count; ++index) {
            pids.push_back(spawn({"ffmpeg",
                                  "-nostdin",
                                  "-loglevel",
                                  "error",
                                  "-re",
                                  "-stream_loop",
                                  "-1",
                                  "-i",
                                  options.media + "/high.ts",
                                  "-re",
                                  "-stream_loop",
                                  "-1",
                                  "-i",
                                  options.media + "/low.ts",
                                  "-map",
                                  "0:v",
                                  "-c",
                                  "copy",
                                  "-f",
                                  "mpegts",
                                  FFMPEG_OUTPUT,
                                  "-map",
                                  "1:v",
                                  "-c",
                                  "copy",
                                  "-f",
                                  "mpegts",
                                  FFMPEG_OUTPUT},
                                 true));
        }
        const double share = cpu_share(pids, window);
        if (drain.bytes() == 0 || drain.closed() > 0)
            throw std::runtime_error("ffmpeg's outputs did not all reach the drain");
        stop_all(pids);
        return share;
    } catch (...) {
        stop_all(pids);
        throw;
    }
}

// --- pacing --------------------------------------------------------------------------------

struct Pacing {
    double worst_interval_error = 0;  // relative, over all streams
    double p99_lateness_ms = 0;
    double max_lateness_ms = 0;
    // The first send of each tick: how late the loop woke, apart from the sends that follow.
    double p99_tick_lateness_ms = 0;
    // From a tick's first send to its last: the price of sending one after another.
    double p50_tick_spread_ms = 0;
    std::size_t frames = 0;
    std::size_t streams = 0;
};

// Frame-log lines: "{sentUs} {dueUs} {mac} {p|s} {ptsUs} {K|-} {connection}".
Pacing read_pacing(const std::string& path, double skip_seconds) {
    struct Stream {
        std::int64_t first = 0, last = 0;
        std::size_t frames = 0;
        char kind = 'p';
    };
    std::map<std::string, Stream> streams;
    std::vector<double> lateness_ms;
    std::map<std::pair<char, std::int64_t>, std::pair<std::int64_t, std::int64_t>>
        ticks;  // first, last
    std::ifstream log(path);
    std::string line;
    std::int64_t origin = -1;
    while (std::getline(log, line)) {
        std::istringstream fields(line);
        std::int64_t sent = 0, due = 0, pts = 0;
        std::string mac, kind, key;
        if (!(fields >> sent >> due >> mac >> kind >> pts >> key))
            continue;
        if (origin < 0)
            origin = sent;
        if (static_cast<double>(sent - origin) < skip_seconds * 1e6)
            continue;
        auto& stream = streams[mac + kind];
        if (stream.frames == 0)
            stream.first = sent;
        stream.last = sent;
        stream.kind = kind[0];
        ++stream.frames;
        lateness_ms.push_back(static_cast<double>(sent - due) / 1000.0);
        const auto [tick, added] = ticks.try_emplace({kind[0], due}, sent, sent);
        tick->second.first = std::min(tick->second.first, sent);
        tick->second.second = std::max(tick->second.second, sent);
    }
    Pacing pacing;
    for (const auto& [name, stream] : streams) {
        if (stream.frames < 3)
            continue;
        const double expected = 1e6 / (stream.kind == 's' ? FPS_SECONDARY : FPS_PRIMARY);
        const double mean = static_cast<double>(stream.last - stream.first) /
                            static_cast<double>(stream.frames - 1);
        pacing.worst_interval_error =
            std::max(pacing.worst_interval_error, std::abs(mean - expected) / expected);
    }
    pacing.streams = streams.size();
    pacing.frames = lateness_ms.size();
    if (!lateness_ms.empty()) {
        std::sort(lateness_ms.begin(), lateness_ms.end());
        pacing.p99_lateness_ms = lateness_ms[lateness_ms.size() * 99 / 100];
        pacing.max_lateness_ms = lateness_ms.back();
    }
    std::vector<double> tick_lateness_ms, tick_spread_ms;
    for (const auto& [tick, sends] : ticks) {
        tick_lateness_ms.push_back(static_cast<double>(sends.first - tick.second) / 1000.0);
        tick_spread_ms.push_back(static_cast<double>(sends.second - sends.first) / 1000.0);
    }
    if (!ticks.empty()) {
        std::sort(tick_lateness_ms.begin(), tick_lateness_ms.end());
        std::sort(tick_spread_ms.begin(), tick_spread_ms.end());
        pacing.p99_tick_lateness_ms = tick_lateness_ms[tick_lateness_ms.size() * 99 / 100];
        pacing.p50_tick_spread_ms = tick_spread_ms[tick_spread_ms.size() / 2];
    }
    return pacing;
}

// --- the run -------------------------------------------------------------------------------

void enter_own_network() {
    if (unshare(CLONE_NEWNET) != 0) {
        throw std::runtime_error(
            fmt::format("cannot make a network namespace (run as root): {}", std::strerror(errno)));
    }
    if (std::system("ip link set lo up multicast on") != 0)
        throw std::runtime_error("cannot bring lo up");
}

int run(const Options& options) {
    enter_own_network();
    bool met = true;
    const auto check = [&met](bool ok) {
        met = met && ok;
        return ok ? "ok" : "MISSED";
    };
    const std::chrono::seconds window{options.seconds};

    fmt::print(
        "cameras  fennick CPU/camera  ffmpeg CPU/camera  share  fennick RSS  read (Mbit/s)\n");
    std::map<int, double> rss;
    for (const int count : options.counts) {
        const auto fennick = measure_fennick(options, count, window);
        rss[count] = fennick.rss_mb;
        const double per_camera = fennick.cpu_share / count;
        std::string ffmpeg_column = "-", share_column = "-";
        if (options.ffmpeg) {
            const double ffmpeg_per_camera = measure_ffmpeg(options, count, window) / count;
            const double share = ffmpeg_per_camera > 0 ? per_camera / ffmpeg_per_camera : 1;
            ffmpeg_column = fmt::format("{:.3f} %", ffmpeg_per_camera * 100);
            share_column = fmt::format("{:.3f} {}", share, check(share <= TARGET_CPU_SHARE));
        }
        fmt::print("{:7}  {:16.3f} %  {:>17}  {:>5}  {:8.1f} MB  {:.1f}{}\n", count,
                   per_camera * 100, ffmpeg_column, share_column, fennick.rss_mb,
                   fennick.mbit_per_second,
                   fennick.closed_streams > 0
                       ? fmt::format(" ({} streams closed!)", fennick.closed_streams)
                       : "");
        std::fflush(stdout);
        if (fennick.closed_streams > 0)
            met = false;
    }
    const double growth = rss.rbegin()->second - rss.begin()->second;
    fmt::print("RSS growth from {} to {} cameras: {:.1f} MB (target <= {:.0f} MB) {}\n",
               rss.begin()->first, rss.rbegin()->first, growth, TARGET_RSS_GROWTH_MB,
               check(growth <= TARGET_RSS_GROWTH_MB));

    if (options.pacing_seconds > 0) {
        const int count = options.counts.back();
        const std::string log = fmt::format("/tmp/fennick_bench.{}.frames", getpid());
        measure_fennick(options, count, std::chrono::seconds{options.pacing_seconds}, log);
        const auto pacing = read_pacing(log, std::chrono::duration<double>(WARM_UP).count());
        std::remove(log.c_str());
        fmt::print("pacing at {} cameras over {} s: {} frames on {} streams\n", count,
                   options.pacing_seconds, pacing.frames, pacing.streams);
        fmt::print("  worst mean-interval error {:.4f} % (target <= {:.1f} %) {}\n",
                   pacing.worst_interval_error * 100, TARGET_INTERVAL_ERROR * 100,
                   check(pacing.worst_interval_error <= TARGET_INTERVAL_ERROR));
        fmt::print("  lateness p99 {:.3f} ms (target < {:.0f} ms) {}, max {:.3f} ms\n",
                   pacing.p99_lateness_ms, TARGET_P99_LATENESS_MS,
                   check(pacing.p99_lateness_ms < TARGET_P99_LATENESS_MS), pacing.max_lateness_ms);
        fmt::print(
            "  first send of a tick: lateness p99 {:.3f} ms; a tick's sends span {:.3f} ms "
            "(median)\n",
            pacing.p99_tick_lateness_ms, pacing.p50_tick_spread_ms);
        if (pacing.frames == 0)
            met = false;
    }
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    try {
        return run(parse_options(argc, argv));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fennick_bench: %s\n", error.what());
        return 2;
    }
}
