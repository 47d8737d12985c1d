// Frame-line ingest: how fast the load test turns the stream reader's output into
// measurements, next to a plain reader that only counts the lines of the same pipe.
//
// A writer process (`cat` of a file, on the other core) pushes a few million lines as the
// stream reader prints them (frames of 700 live and 300 archive streams, periodic summaries, a
// rare unrecognised line) through a pipe; on this core one reader at a time consumes them:
//   plain:   read(2) and count line feeds;
//   loop:    the measurement loop of a load test, as a run has it: the frame source, the
//            streams map, the per-type statistics, the sample feed asked after every frame
//            and the check whether the writer process has ended;
//   source:  the frame source, the streams map and the statistics without the loop, to show
//            what the loop adds;
//   naive:   the frame source's work with every line matched by the regex engine (PCRE2 with
//            JIT) against all three patterns as written, for comparison (on a quarter of the
//            lines: it is slow, and only its rate matters).
// The writer is a process, not a thread, so that the loop pays for watching it exactly as it
// does in a run. After an untimed warm-up the rounds alternate; the median of each reader
// counts. The target: the measurement loop handles at least 40 % of the lines per CPU second
// that the plain reader counts (CPU time of the reading thread: the elapsed rates, shown
// beside, depend on the writer and on whatever else the machine runs). Exit status 1 when it
// does not, or when a reader's results differ from what the input holds.
//
// Usage: frame_ingest_bench [million lines (default 4)] [rounds (default 5)] [--loop-only]
// (--loop-only runs just the measurement loop, for profiling.)

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarvel/core/child_process.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/host_temp_file.h"
#include "quarvel/core/utf8.h"
#include "quarvel/inspection/time_diff.h"
#include "quarvel/load/bounded_line_reader.h"
#include "quarvel/load/dorvik_frame_source.h"
#include "quarvel/load/dorvik_line_patterns.h"
#include "quarvel/load/stream_reader_runner.h"
#include "quarvel/load/stream_type_stats.h"
#include "quarvel/loadtest/measurement_loop.h"

namespace quarvel {
namespace {

constexpr double TARGET_SHARE = 0.40;
constexpr int CAMERAS = 128;
constexpr int LIVE_STREAMS = 700;
constexpr int ARCHIVE_STREAMS = 300;
constexpr size_t BLOCK_LINES = 1000000;  // repeated until the line count is reached
constexpr std::int64_t FRAME_STEP_US = 33333;
constexpr int READER_CPU = 0;
constexpr int WRITER_CPU = 1;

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

// Lines as the stream reader prints them: "{url} frame timestamp {us} us" per frame, a
// summary every 30,000 lines, now and then a line nobody expects.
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
    input.block.reserve(BLOCK_LINES * 150);
    while (input.block_lines < std::min(BLOCK_LINES, total_lines)) {
        std::shuffle(order.begin(), order.end(), random);  // arrival order varies per round
        for (size_t s : order) {
            input.block += fmt::format("{} frame timestamp {} us\n", urls[s], pts[s]);
            pts[s] += FRAME_STEP_US;
            ++input.block_lines;
            ++input.block_frames;
            if (input.block_lines % 30000 == 0) {
                input.block += fmt::format(
                    "dorvik: Total bitrate {}.{:02d} MBit/s, working sessions {}, failed 0, "
                    "bytes read {}\n",
                    800 + random() % 100, random() % 100, stream_count, input.block_lines * 9000);
                ++input.block_lines;
            }
            if (input.block_lines % 250000 == 0) {
                input.block += "dorvik: RTSP session keep-alive sent to all peers\n";
                ++input.block_lines;
            }
        }
    }
    input.repeats = (total_lines + input.block_lines - 1) / input.block_lines;
    return input;
}

void pin(pid_t pid, int cpu) {
    if (std::thread::hardware_concurrency() < 2) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(pid, sizeof set, &set);
}

// The stream reader's stand-in: `cat` writing the block `blocks` times into a pipe of the
// capacity a run gives the reader's output, pinned to the other core, and then living on, as
// the reader does, until the reader has done. Its standard output is the reader's input.
class Feed {
public:
    Feed(const HostTempFile& block, size_t blocks) {
        std::vector<std::string> argv{"sh", "-c", "cat \"$@\"; exec sleep 3600", "sh"};
        argv.insert(argv.end(), blocks, block.path());
        StartOptions options;
        options.stdout_route = OutputRoute::pipe(DORVIK_PIPE_CAPACITY_BYTES);  // as a run has it
        process_.emplace(ChildProcess::start(argv, options));
        pin(process_->pid(), WRITER_CPU);
    }
    ~Feed() {
        process_->terminate();
        for (int i = 0; i < 1000 && !process_->poll(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    int read_fd() const { return process_->stdout_fd(); }
    ChildProcess& process() { return *process_; }

private:
    std::optional<ChildProcess> process_;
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

// Times one reader over `blocks` blocks: elapsed time from the writer's start on, and the
// reader's own CPU time. `body` reads the feed until it has what it expects.
template <class Body>
Outcome timed(const HostTempFile& block, size_t blocks, Body body) {
    double cpu_start = thread_cpu_seconds();
    auto start = Clock::now();
    Feed feed(block, blocks);
    Outcome outcome = body(feed);
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    outcome.cpu_seconds = thread_cpu_seconds() - cpu_start;
    outcome.blocks = blocks;
    return outcome;
}

struct Bench {
    Input input;
    HostTempFile block{input.block, "quarvel-ingest-"};
};

Outcome run_plain(const Bench& bench, size_t blocks) {
    return timed(bench.block, blocks, [&](Feed& feed) {
        std::vector<char> buffer(128 * 1024);
        Outcome outcome;
        const size_t expected = bench.input.lines(blocks);
        while (outcome.count < expected) {
            ssize_t n = ::read(feed.read_fd(), buffer.data(), buffer.size());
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

// What the load test does with one frame, without the loop around it.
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

Outcome run_source(const Bench& bench, size_t blocks) {
    return timed(bench.block, blocks, [&](Feed& feed) {
        Measurement measurement{.streams = bench.input.streams};
        DorvikFrameSource frames = _dorvik_frames(feed.read_fd(), "", 60);
        Outcome outcome;
        for (size_t i = bench.input.frames(blocks); i > 0; --i) {
            DorvikFrame frame = frames.next();
            measurement.add(frame.stream_id, frame.pts_us, frame.received_at_s);
            ++outcome.count;
        }
        outcome.drops = measurement.drops();
        return outcome;
    });
}

// The box poller as the loop sees it, without the box: a flag that tells whether a sample
// waits in a list under a mutex, and the failure marker once `frames` frames have been
// measured, which ends the loop the way a failing poller does.
class CountingFeed : public SampleFeed {
public:
    explicit CountingFeed(size_t frames) : frames_(frames) {}
    void please_stop() override {}
    bool is_alive() const override { return true; }
    std::vector<std::exception_ptr> get_issues() const override {
        return {std::make_exception_ptr(QuarvelIssue("the measured frames are all in"))};
    }
    std::optional<BoxSample> get_results() override {
        if (++taken_ == frames_) {
            std::lock_guard lock(mutex_);
            samples_.emplace_back();
            has_samples_ = true;
        }
        if (!has_samples_) {
            return std::nullopt;
        }
        std::lock_guard lock(mutex_);
        has_samples_ = false;
        BoxSample sample = samples_.back();
        samples_.clear();
        return sample;
    }
    size_t taken() const { return taken_; }

private:
    std::atomic<bool> has_samples_{false};
    std::mutex mutex_;
    std::deque<BoxSample> samples_;
    size_t frames_;
    size_t taken_ = 0;
};

Outcome run_loop(const Bench& bench, size_t blocks) {
    return timed(bench.block, blocks, [&](Feed& feed) {
        DorvikFrameSource frames = _dorvik_frames(feed.read_fd(), "", 60);
        CountingFeed samples(bench.input.frames(blocks));
        MeasurementContext context;
        context.streaming_test_started_at_s = host_wall_clock_s();
        MeasurementResult result =
            _measure_streams(feed.process(), frames, bench.input.streams, samples, context, 0);
        Outcome outcome;
        outcome.count = samples.taken();
        outcome.drops = result.figures.live.frame_drops + result.figures.archive.frame_drops;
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

Outcome run_naive(const Bench& bench, size_t blocks) {
    return timed(bench.block, blocks, [&](Feed& feed) {
        Measurement measurement{.streams = bench.input.streams};
        NaiveMatcher matcher;
        BoundedLineReader reader(feed.read_fd(), DORVIK_MAX_LINE_BYTES);
        Outcome outcome;
        while (outcome.count < bench.input.frames(blocks)) {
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

int run_loop_only(size_t total_lines, int rounds) {
    pin(0, READER_CPU);
    Bench bench{make_input(total_lines)};
    const Input& input = bench.input;
    for (int round = 0; round < rounds; ++round) {
        Outcome s = run_loop(bench, input.repeats);
        double lines = static_cast<double>(input.lines(input.repeats));
        std::printf("measurement loop: %.2f M lines/s elapsed, %.2f M lines/s of CPU time\n",
                    lines / s.seconds / 1e6, lines / s.cpu_seconds / 1e6);
    }
    return 0;
}

int run(size_t total_lines, int rounds) {
    pin(0, READER_CPU);
    std::printf("Preparing the input...\n");
    Bench bench{make_input(total_lines)};
    const Input& input = bench.input;
    const size_t all = input.repeats;
    const size_t naive_blocks = std::max<size_t>(1, all / 4);
    std::printf(
        "Frame-line ingest: %zu lines (%.0f MB, %zu frames) of %zu streams, %d rounds, "
        "reader on one core\n",
        input.lines(all), static_cast<double>(input.block.size() * all) / 1e6, input.frames(all),
        input.streams.size(), rounds);
    run_plain(bench, 1);  // warm-up, not counted
    run_loop(bench, 1);
    Rates plain{"plain line-counting reader", {}, {}};
    Rates loop{"measurement loop", {}, {}};
    Rates source{"frame source + statistics", {}, {}};
    Rates naive{"naive regex, all 3 patterns", {}, {}};
    bool consistent = true;
    for (int round = 0; round < rounds; ++round) {
        Outcome p = run_plain(bench, all);
        Outcome l = run_loop(bench, all);
        Outcome s = run_source(bench, all);
        Outcome n = run_naive(bench, naive_blocks);
        plain.add(input, p);
        loop.add(input, l);
        source.add(input, s);
        naive.add(input, n);
        std::printf(
            "  round %d: plain %.2f, measurement loop %.2f, frame source %.2f, naive regex %.2f "
            "M lines/s\n",
            round + 1, plain.wall.back() / 1e6, loop.wall.back() / 1e6, source.wall.back() / 1e6,
            naive.wall.back() / 1e6);
        consistent &= check("plain", p, input.lines(all), 0);
        consistent &= check("measurement loop", l, input.frames(all), input.drops(all));
        consistent &= check("frame source", s, input.frames(all), input.drops(all));
        consistent &=
            check("naive regex", n, input.frames(naive_blocks), input.drops(naive_blocks));
    }
    const double plain_wall = median(plain.wall);
    const double plain_cpu = median(plain.cpu);
    std::printf("\nMedian rates, M lines/s      elapsed time       reader CPU time\n");
    for (const Rates* rates : {&plain, &loop, &source, &naive}) {
        double wall = median(rates->wall);
        double cpu = median(rates->cpu);
        std::printf("  %-28s %7.2f (%5.1f %%)    %7.2f (%5.1f %%)\n", rates->name, wall / 1e6,
                    100 * wall / plain_wall, cpu / 1e6, 100 * cpu / plain_cpu);
    }
    const double share = median(loop.cpu) / plain_cpu;
    bool met = share >= TARGET_SHARE;
    std::printf(
        "Measurement loop at %.1f %% of the plain reader's lines per CPU second; target %.0f %% "
        "or more: %s\n",
        100 * share, 100 * TARGET_SHARE, met ? "met" : "NOT MET");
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
        std::fprintf(stderr, "usage: %s [million lines] [rounds] [--loop-only]\n", argv[0]);
        return 2;
    }
    auto lines = static_cast<size_t>(millions * 1e6);
    if (argc > 3 && std::strcmp(argv[3], "--loop-only") == 0) {
        return quarvel::run_loop_only(lines, rounds);
    }
    return quarvel::run(lines, rounds);
}
