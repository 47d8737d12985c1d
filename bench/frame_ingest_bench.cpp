// Frame-line ingest: how fast the load test turns the stream reader's output into
// measurements, next to a plain reader that only counts the lines of the same pipe.
//
// A writer thread pushes a few million realistic reader lines (frames of about 1000 live and
// archive streams, periodic summaries, a rare unrecognised line) through a pipe; on the main
// thread one reader at a time consumes them:
//   plain:   read(2) and count line feeds;
//   source:  the frame source, the streams map lookup and the per-type statistics, as the
//            load test does;
//   naive:   the same, but every line matched by the regex engine (PCRE2 with JIT) against
//            all three patterns as written, for comparison (on a quarter of the lines: it
//            is slow, and only its rate matters).
// After an untimed warm-up the rounds alternate; the median of each reader counts. The
// target: the frame source reaches at least 25 % of the plain reader's rate. Exit status 1
// when it does not, or when a reader's results differ from what the input holds.
//
// Usage: frame_ingest_bench [million lines (default 4)] [rounds (default 5)] [--source-only]
// (--source-only runs just the frame source, for profiling.)

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarvel/core/utf8.h"
#include "quarvel/load/bounded_line_reader.h"
#include "quarvel/load/dorvik_frame_source.h"
#include "quarvel/load/dorvik_line_patterns.h"
#include "quarvel/load/stream_reader_runner.h"
#include "quarvel/load/stream_type_stats.h"

namespace quarvel {
namespace {

constexpr double TARGET_SHARE = 0.25;
constexpr int CAMERAS = 128;
constexpr int LIVE_STREAMS = 700;
constexpr int ARCHIVE_STREAMS = 300;
constexpr size_t BLOCK_LINES = 1000000;  // repeated until the line count is reached
constexpr std::int64_t FRAME_STEP_US = 33333;

struct Input {
    std::string block;
    size_t block_lines = 0;
    size_t block_frames = 0;
    size_t repeats = 0;  // blocks in a full run
    StreamsMap streams;
    size_t lines(size_t blocks) const { return block_lines * blocks; }
    size_t frames(size_t blocks) const { return block_frames * blocks; }
    // Each stream's timestamps jump back once at every seam between two blocks.
    long long drops(size_t blocks) const {
        return static_cast<long long>(streams.size() * (blocks - 1));
    }
};

std::string camera_id(std::mt19937_64& random) {
    auto hex = [&](int digits) {
        std::string text;
        for (int i = 0; i < digits; ++i) {
            text += "0123456789abcdef"[random() % 16];
        }
        return text;
    };
    return hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
}

Input make_input(size_t total_lines) {
    std::mt19937_64 random(42);
    std::vector<std::string> cameras;
    for (int i = 0; i < CAMERAS; ++i) {
        cameras.push_back(camera_id(random));
    }
    StreamReaderRequest request;
    request.camera_ids = cameras;
    request.total_live_stream_count = LIVE_STREAMS;
    request.total_archive_stream_count = ARCHIVE_STREAMS;
    request.box_ip = "192.168.10.21";
    request.vms_port = 7001;
    request.archive_read_pos_ms_utc = 1714640000000;
    DorvikCommand command = _dorvik_command({"dorvik", ""}, request);

    // The URLs as the reader prints them, in the order of the streams map.
    std::vector<std::string> urls;
    for (size_t i = 0; i < command.argv.size(); ++i) {
        if (command.argv[i] == "--url") {
            urls.push_back(command.argv[i + 1]);
        }
    }
    Input input;
    input.streams = std::move(command.streams);
    const size_t stream_count = urls.size();
    std::vector<size_t> order(stream_count);
    for (size_t i = 0; i < stream_count; ++i) {
        order[i] = i;
    }
    std::vector<std::int64_t> pts(stream_count);
    for (auto& value : pts) {
        value = 1714640000000000 + static_cast<std::int64_t>(random() % 1000000000);
    }
    input.block.reserve(BLOCK_LINES * 190);
    std::int64_t clock_us = 1714644672000000;
    char line[512];
    while (input.block_lines < std::min(BLOCK_LINES, total_lines)) {
        std::shuffle(order.begin(), order.end(), random);  // arrival order varies per round
        for (size_t s : order) {
            time_t seconds = clock_us / 1000000;
            tm utc{};
            gmtime_r(&seconds, &utc);
            char stamp[32];
            strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
            int length = std::snprintf(
                line, sizeof line, "%s.%06lld %s: frame %lld, size %llu bytes, timestamp %lld us\n",
                stamp, static_cast<long long>(clock_us % 1000000), urls[s].c_str(),
                static_cast<long long>((pts[s] / FRAME_STEP_US) % 100000),
                static_cast<unsigned long long>(2000 + random() % 60000),
                static_cast<long long>(pts[s]));
            input.block.append(line, static_cast<size_t>(length));
            pts[s] += FRAME_STEP_US;
            clock_us += 33;
            ++input.block_lines;
            ++input.block_frames;
            if (input.block_lines % 30000 == 0) {
                input.block += fmt::format(
                    "{} Total bitrate {}.{:02d} MBit/s, working sessions {}, failed 0, bytes read "
                    "{}\n",
                    stamp, 800 + random() % 100, random() % 100, stream_count, clock_us * 7);
                ++input.block_lines;
            }
            if (input.block_lines % 250000 == 0) {
                input.block += std::string(stamp) + " RTSP session keep-alive sent to all peers\n";
                ++input.block_lines;
            }
        }
    }
    input.repeats = (total_lines + input.block_lines - 1) / input.block_lines;
    return input;
}

void pin_to_cpu(int cpu) {
    if (std::thread::hardware_concurrency() < 2) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Feeds blocks of the input into a fresh pipe from a writer thread on the other core.
class Feed {
public:
    Feed(const Input& input, size_t blocks) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            std::perror("pipe2");
            std::exit(2);
        }
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        writer_ = std::thread([this, &input, blocks] {
            pin_to_cpu(1);
            for (size_t b = 0; b < blocks; ++b) {
                std::string_view data = input.block;
                while (!data.empty()) {
                    ssize_t n =
                        ::write(write_fd_, data.data(), std::min<size_t>(data.size(), 1 << 20));
                    if (n <= 0) {
                        return;  // the reader stopped early
                    }
                    data.remove_prefix(static_cast<size_t>(n));
                }
            }
        });
    }
    ~Feed() {
        ::close(read_fd_);
        writer_.join();
        ::close(write_fd_);
    }
    int read_fd() const { return read_fd_; }

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::thread writer_;
};

struct Outcome {
    size_t blocks = 0;
    double seconds = 0;
    double cpu_seconds = 0;  // of the reading thread, in user and kernel mode
    size_t count = 0;        // lines (plain) or frames (the others)
    long long drops = 0;
};

using Clock = std::chrono::steady_clock;

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Times one reader over `blocks` blocks: elapsed time from the first write on, and the
// reader's own CPU time. `body` reads the descriptor until it has what it expects.
template <class Body>
Outcome timed(const Input& input, size_t blocks, Body body) {
    Feed feed(input, blocks);
    double cpu_start = thread_cpu_seconds();
    auto start = Clock::now();
    Outcome outcome = body(feed.read_fd());
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    outcome.cpu_seconds = thread_cpu_seconds() - cpu_start;
    outcome.blocks = blocks;
    return outcome;
}

Outcome run_plain(const Input& input, size_t blocks) {
    return timed(input, blocks, [&](int fd) {
        std::vector<char> buffer(128 * 1024);
        Outcome outcome;
        const size_t expected = input.lines(blocks);
        while (outcome.count < expected) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            const char* p = buffer.data();
            const char* end = p + n;
            while (auto* lf = static_cast<const char*>(
                       std::memchr(p, '\n', static_cast<size_t>(end - p)))) {
                ++outcome.count;
                p = lf + 1;
            }
        }
        return outcome;
    });
}

// What the load test does with one frame.
struct Measurement {
    StreamTypeStats live{"live", {}};
    StreamTypeStats archive{"archive", {}};
    const StreamsMap& streams;

    void add(std::string_view stream_id, std::int64_t pts_us, double received_at_s) {
        const StreamInfo* stream = streams.find(stream_id);
        if (stream == nullptr) {
            return;
        }
        StreamTypeStats& stats = stream->type == StreamType::live ? live : archive;
        stats.update_with_new_frame(stream->camera_id, stream_id, pts_us, received_at_s);
    }
    long long drops() const { return live.frame_drops() + archive.frame_drops(); }
};

Outcome run_source(const Input& input, size_t blocks) {
    return timed(input, blocks, [&](int fd) {
        Measurement measurement{.streams = input.streams};
        DorvikFrameSource frames = _dorvik_frames(fd, "", 60);
        Outcome outcome;
        for (size_t i = input.frames(blocks); i > 0; --i) {
            DorvikFrame frame = frames.next();
            measurement.add(frame.stream_id, frame.pts_us, frame.received_at_s);
            ++outcome.count;
        }
        outcome.drops = measurement.drops();
        return outcome;
    });
}

class NaiveMatcher {
public:
    NaiveMatcher() {
        for (auto pattern : {_dorvik_warning_regex, _dorvik_frame_regex, _dorvik_summary_regex}) {
            int error = 0;
            PCRE2_SIZE offset = 0;
            pcre2_code* code =
                pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &error, &offset, nullptr);
            if (code == nullptr || pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
                std::fprintf(stderr, "Unable to compile %.*s\n", static_cast<int>(pattern.size()),
                             pattern.data());
                std::exit(2);
            }
            codes_.push_back(code);
        }
        data_ = pcre2_match_data_create(8, nullptr);
    }
    ~NaiveMatcher() {
        for (auto* code : codes_) {
            pcre2_code_free(code);
        }
        pcre2_match_data_free(data_);
    }
    NaiveMatcher(const NaiveMatcher&) = delete;
    NaiveMatcher& operator=(const NaiveMatcher&) = delete;

    // The index of the first pattern that matches (3 for none), with the ovector.
    int match(std::string_view line, PCRE2_SIZE*& ovector) {
        for (int i = 0; i < 3; ++i) {
            if (pcre2_match(codes_[i], reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0,
                            PCRE2_NO_UTF_CHECK, data_, nullptr) > 0) {
                ovector = pcre2_get_ovector_pointer(data_);
                return i;
            }
        }
        return 3;
    }

private:
    std::vector<pcre2_code*> codes_;
    pcre2_match_data* data_ = nullptr;
};

Outcome run_naive(const Input& input, size_t blocks) {
    return timed(input, blocks, [&](int fd) {
        Measurement measurement{.streams = input.streams};
        NaiveMatcher matcher;
        BoundedLineReader reader(fd, DORVIK_MAX_LINE_BYTES);
        Outcome outcome;
        while (outcome.count < input.frames(blocks)) {
            auto read = reader.next(deadline_after(60));
            if (read.status != BoundedLineReader::Status::line || find_invalid_utf8(read.line)) {
                break;
            }
            std::string_view line = read.line;
            PCRE2_SIZE* ovector = nullptr;
            if (matcher.match(line, ovector) == 1) {
                // Groups 1 (stream_id) and 2 (timestamp).
                std::string_view id = line.substr(ovector[2], ovector[3] - ovector[2]);
                std::int64_t pts = std::strtoll(line.data() + ovector[4], nullptr, 10);
                measurement.add(id, pts, reader.last_read_wall_s());
                ++outcome.count;
            }
        }
        outcome.drops = measurement.drops();
        return outcome;
    });
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Rates {
    const char* name;
    std::vector<double> wall;  // lines per second of elapsed time
    std::vector<double> cpu;   // lines per second of the reader's CPU time
    void add(const Input& input, const Outcome& outcome) {
        double lines = static_cast<double>(input.lines(outcome.blocks));
        wall.push_back(lines / outcome.seconds);
        cpu.push_back(lines / outcome.cpu_seconds);
    }
};

// Whether the reader found what the input holds.
bool check(const char* name, const Outcome& outcome, size_t expected_count,
           long long expected_drops) {
    if (outcome.count == expected_count && outcome.drops == expected_drops) {
        return true;
    }
    std::printf("  %s: %zu of %zu expected, %lld frame drops of %lld expected\n", name,
                outcome.count, expected_count, outcome.drops, expected_drops);
    return false;
}

int run_source_only(size_t total_lines, int rounds) {
    pin_to_cpu(0);
    Input input = make_input(total_lines);
    for (int round = 0; round < rounds; ++round) {
        Outcome s = run_source(input, input.repeats);
        double lines = static_cast<double>(input.lines(input.repeats));
        std::printf("frame source: %.2f M lines/s elapsed, %.2f M lines/s of CPU time\n",
                    lines / s.seconds / 1e6, lines / s.cpu_seconds / 1e6);
    }
    return 0;
}

int run(size_t total_lines, int rounds) {
    pin_to_cpu(0);
    std::printf("Preparing the input...\n");
    Input input = make_input(total_lines);
    const size_t all = input.repeats;
    const size_t naive_blocks = std::max<size_t>(1, all / 4);
    std::printf(
        "Frame-line ingest: %zu lines (%.0f MB, %zu frames) of %zu streams, %d rounds, "
        "reader on one core\n",
        input.lines(all), static_cast<double>(input.block.size() * all) / 1e6, input.frames(all),
        input.streams.size(), rounds);
    run_plain(input, 1);  // warm-up, not counted
    run_source(input, 1);
    Rates plain{"plain line-counting reader", {}, {}};
    Rates source{"frame source + statistics", {}, {}};
    Rates naive{"naive regex, all 3 patterns", {}, {}};
    bool consistent = true;
    for (int round = 0; round < rounds; ++round) {
        Outcome p = run_plain(input, all);
        Outcome s = run_source(input, all);
        Outcome n = run_naive(input, naive_blocks);
        plain.add(input, p);
        source.add(input, s);
        naive.add(input, n);
        std::printf("  round %d: plain %.2f, frame source %.2f, naive regex %.2f M lines/s\n",
                    round + 1, plain.wall.back() / 1e6, source.wall.back() / 1e6,
                    naive.wall.back() / 1e6);
        consistent &= check("plain", p, input.lines(all), 0);
        consistent &= check("frame source", s, input.frames(all), input.drops(all));
        consistent &=
            check("naive regex", n, input.frames(naive_blocks), input.drops(naive_blocks));
    }
    const double plain_wall = median(plain.wall);
    const double plain_cpu = median(plain.cpu);
    std::printf("\nMedian rates, M lines/s      elapsed time       reader CPU time\n");
    for (const Rates* rates : {&plain, &source, &naive}) {
        double wall = median(rates->wall);
        double cpu = median(rates->cpu);
        std::printf("  %-28s %7.2f (%5.1f %%)    %7.2f (%5.1f %%)\n", rates->name, wall / 1e6,
                    100 * wall / plain_wall, cpu / 1e6, 100 * cpu / plain_cpu);
    }
    bool met = median(source.wall) >= TARGET_SHARE * plain_wall;
    std::printf("Target (frame source at least %.0f %% of the plain reader's rate): %s\n",
                100 * TARGET_SHARE, met ? "met" : "NOT MET");
    std::printf("Results: %s\n", consistent ? "every reader found every frame and frame drop"
                                            : "READERS DISAGREE WITH THE INPUT");
    return met && consistent ? 0 : 1;
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a reader that stops early just ends the writer
    double millions = argc > 1 ? std::atof(argv[1]) : 4;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (millions <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: %s [million lines] [rounds] [--source-only]\n", argv[0]);
        return 2;
    }
    auto lines = static_cast<size_t>(millions * 1e6);
    if (argc > 3 && std::strcmp(argv[3], "--source-only") == 0) {
        return quarvel::run_source_only(lines, rounds);
    }
    return quarvel::run(lines, rounds);
}
