// The stream reader's stand-in for the host-side ingest benchmark (quarvel_ingest_bench.sh), and
// the plain line reader it is compared with.
//
//   frame_flood [stream reader arguments...]   as `dorvikBin`: the streams are the "--url" values
//   frame_flood --count-lines                   reads standard input to its end, then prints
//                                               "LINES CPU_SECONDS" (its own CPU time)
//
// As the stream reader it prints its lines as the real one does ("{url} frame timestamp {us}
// us", a summary line every 30,000 lines), each stream's timestamps 33,333 µs apart, and is told
// what to do through the directory QUARVEL_FLOOD_DIR:
//   DIR/control   a FIFO the benchmark writes commands to, one per line:
//                   flood N                  N lines as fast as the pipe takes them
//                   pace RATE SECONDS TICK_MS  RATE lines per second for SECONDS, written every
//                                              TICK_MS milliseconds
//                   quit                     exit 0
//   DIR/status    where it appends "ready" (after one frame of every stream), then a line per
//                 command done: "flooded N SECONDS" or "paced N SECONDS", written once the pipe
//                 is empty, that is once its reader has taken every line
//   DIR/urls      the "--url" values, one per line (the plain side replays them; the other
//                 arguments, a session token among them, are not kept)
//   DIR/pid       its process id
// Between commands it prints nothing: the benchmark sets the reader's liveness limit high.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::int64_t FRAME_STEP_US = 33333;
constexpr long long SUMMARY_EVERY_LINES = 30000;
constexpr size_t WRITE_CHUNK_BYTES = 128 * 1024;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "frame_flood: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            std::exit(0);  // the reader has gone: nothing more to do
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

class Lines {
public:
    explicit Lines(std::vector<std::string> urls) : urls_(std::move(urls)) {
        std::mt19937_64 random(7);
        order_.resize(urls_.size());
        for (size_t i = 0; i < order_.size(); ++i) {
            order_[i] = i;
        }
        std::shuffle(order_.begin(), order_.end(), random);  // one arrival order, every round
        pts_.resize(urls_.size());
        for (auto& pts : pts_) {
            pts = 1714640000000000 + static_cast<std::int64_t>(random() % 1000000000);
        }
    }

    size_t streams() const { return urls_.size(); }

    // Appends `count` lines to `out`.
    void append(std::string& out, long long count) {
        for (long long i = 0; i < count; ++i) {
            if (++written_ % SUMMARY_EVERY_LINES == 0) {
                char line[200];
                int length = std::snprintf(
                    line, sizeof line,
                    "dorvik: Total bitrate 812.34 MBit/s, working sessions %zu, failed 0, bytes "
                    "read %lld\n",
                    urls_.size(), written_ * 9000);
                out.append(line, static_cast<size_t>(length));
                continue;
            }
            size_t s = order_[next_];
            next_ = next_ + 1 == order_.size() ? 0 : next_ + 1;
            char digits[24];
            auto end = std::to_chars(digits, digits + sizeof digits, pts_[s]).ptr;
            pts_[s] += FRAME_STEP_US;
            out += urls_[s];
            out += " frame timestamp ";
            out.append(digits, end);
            out += " us\n";
        }
    }

private:
    std::vector<std::string> urls_;
    std::vector<size_t> order_;
    std::vector<std::int64_t> pts_;
    size_t next_ = 0;
    long long written_ = 0;
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Until the reader has taken everything written so far.
void wait_until_drained(int fd) {
    for (;;) {
        int pending = 0;
        if (ioctl(fd, FIONREAD, &pending) != 0 || pending == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

long long flood(Lines& lines, long long count) {
    std::string out;
    out.reserve(WRITE_CHUNK_BYTES + 4096);
    const long long per_chunk = 800;
    for (long long done = 0; done < count;) {
        long long now = std::min(per_chunk, count - done);
        out.clear();
        lines.append(out, now);
        write_all(STDOUT_FILENO, out.data(), out.size());
        done += now;
    }
    return count;
}

long long pace(Lines& lines, long long rate, double seconds, long long tick_ms) {
    std::string out;
    const auto start = Clock::now();
    const auto tick = std::chrono::milliseconds(std::max(1LL, tick_ms));
    long long written = 0;
    for (auto next = start + tick;; next += tick) {
        std::this_thread::sleep_until(next);
        double elapsed = std::min(seconds, std::chrono::duration<double>(next - start).count());
        auto due = static_cast<long long>(elapsed * static_cast<double>(rate));
        if (due > written) {
            out.clear();
            lines.append(out, due - written);
            write_all(STDOUT_FILENO, out.data(), out.size());
            written = due;
        }
        if (elapsed >= seconds) {
            return written;
        }
    }
}

void append_status(const std::string& dir, const std::string& text) {
    std::ofstream status(dir + "/status", std::ios::app);
    status << text << "\n";
}

int run_as_reader(int argc, char** argv) {
    const char* dir_value = std::getenv("QUARVEL_FLOOD_DIR");
    if (dir_value == nullptr) {
        std::fprintf(stderr, "frame_flood: QUARVEL_FLOOD_DIR is not set\n");
        return 2;
    }
    const std::string dir = dir_value;
    std::vector<std::string> urls;
    {
        std::ofstream saved(dir + "/urls");
        for (int i = 1; i + 1 < argc; ++i) {
            if (std::strcmp(argv[i], "--url") == 0) {
                urls.emplace_back(argv[++i]);
                saved << urls.back() << "\n";
            }
        }
    }
    std::ofstream(dir + "/pid") << getpid() << "\n";
    if (urls.empty()) {
        std::fprintf(stderr, "frame_flood: no --url arguments\n");
        return 2;
    }
    Lines lines(std::move(urls));
    std::string opening;  // one frame of every stream, as the streams open
    lines.append(opening, static_cast<long long>(lines.streams()));
    write_all(STDOUT_FILENO, opening.data(), opening.size());
    // Read and write: the FIFO never ends, however often the benchmark opens and closes it.
    int control = ::open((dir + "/control").c_str(), O_RDWR | O_CLOEXEC);
    if (control < 0) {
        fail("cannot open " + dir + "/control");
    }
    append_status(dir, "ready");
    std::string pending;
    char buffer[256];
    for (;;) {
        ssize_t n = ::read(control, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("cannot read " + dir + "/control");
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
            std::istringstream command(pending.substr(0, lf));
            pending.erase(0, lf + 1);
            std::string verb;
            command >> verb;
            const auto start = Clock::now();
            if (verb == "flood") {
                long long count = 0;
                command >> count;
                long long written = flood(lines, count);
                wait_until_drained(STDOUT_FILENO);
                append_status(dir, "flooded " + std::to_string(written) + " " +
                                       std::to_string(seconds_since(start)));
            } else if (verb == "pace") {
                long long rate = 0;
                double seconds = 0;
                long long tick_ms = 1;
                command >> rate >> seconds >> tick_ms;
                long long written = pace(lines, rate, seconds, tick_ms);
                wait_until_drained(STDOUT_FILENO);
                append_status(dir, "paced " + std::to_string(written) + " " +
                                       std::to_string(seconds_since(start)));
            } else if (verb == "quit") {
                return 0;
            } else {
                std::fprintf(stderr, "frame_flood: unknown command '%s'\n", verb.c_str());
                return 2;
            }
        }
    }
}

// The plain reader: read(2) and count line feeds, nothing else, through a pipe of the capacity
// that quarvel gives the stream reader's output (1 MiB), so that both sides read alike.
int count_lines() {
    fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1024 * 1024);
    std::vector<char> buffer(128 * 1024);
    long long lines = 0;
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        const char* p = buffer.data();
        const char* end = p + n;
        while (auto* lf =
                   static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) {
            ++lines;
            p = lf + 1;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("%lld %.6f\n", lines, cpu);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--count-lines") == 0) {
        return count_lines();
    }
    return run_as_reader(argc, argv);
}
