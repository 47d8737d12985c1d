// The opening and measuring loops of a load test, driven by a scripted stream reader and a
// scripted sample feed.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/inspection/time_diff.h"
#include "quarvel/load/terminating_child.h"
#include "quarvel/loadtest/load_test_conclusion.h"
#include "quarvel/loadtest/measurement_loop.h"
#include "quarvel/loadtest/stream_opening.h"
#include "support/lib/captured_log.h"
#include "support/lib/fake_server_routes.h"
#include "support/lib/fast_clock.h"
#include "support/lib/https_test_server.h"
#include "support/test_support.h"

namespace quarvel {
namespace {

using testkit::HttpsTestServer;
using testkit::ScriptedReply;

// Two samples make a usage figure: from (100, 10) to (140, 20) the box was busy for 10 of 40 s,
// which is 25 %.
BoxSample box_sample(double uptime_s, double busy_time_s) {
    return {BoxCpuTimes{uptime_s, busy_time_s}, 0, 0, 0, std::nullopt};
}

// Hands out one scripted answer per get_results call, then nothing.
class ScriptedFeed : public SampleFeed {
public:
    // An empty optional among the answers means that no new sample is there yet. The alive flag
    // and the issues are fixed for the life of the feed, whatever has been handed out.
    explicit ScriptedFeed(std::deque<std::optional<BoxSample>> answers, bool alive = true,
                          std::vector<std::exception_ptr> issues = {})
        : answers_(std::move(answers)), alive_(alive), issues_(std::move(issues)) {}

    // Only records the request: the feed goes on answering, and is_alive does not change.
    void please_stop() override { *stopped = true; }
    bool is_alive() const override { return alive_; }
    std::vector<std::exception_ptr> get_issues() const override { return issues_; }
    std::optional<BoxSample> get_results() override {
        if (answers_.empty()) {
            return std::nullopt;
        }
        auto answer = answers_.front();
        answers_.pop_front();
        return answer;
    }

    // Shared, so that a test can look after the feed is gone.
    std::shared_ptr<bool> stopped = std::make_shared<bool>(false);

private:
    std::deque<std::optional<BoxSample>> answers_;
    bool alive_;
    std::vector<std::exception_ptr> issues_;
};

// Each call makes a new exception object, so two results never compare equal.
std::exception_ptr poller_issue() {
    return std::make_exception_ptr(FennickStreamingIssue("poller failed"));
}

// Starts the reader with its output on a pipe, for the frame source to read. It gets stream names
// to produce frames for, a script of lines and actions, or both; an empty script path leaves that
// option out.
TerminatingChild start_reader(const std::vector<std::string>& streams, const std::string& script) {
    std::vector<std::string> argv{testkit::tool_stand_in("scripted_frame_reader").string()};
    for (const auto& stream : streams) {
        argv.push_back("--scripted-stream=" + stream);
    }
    if (!script.empty()) {
        argv.push_back("--scripted-script=" + script);
    }
    StartOptions options;
    options.stdout_route = OutputRoute::pipe();
    return TerminatingChild(ChildProcess::start(argv, options));
}

// Waits for at most 500 * 10 ms = 5 s. A failed ASSERT leaves only this function, not the test
// that called it.
void wait_until_ended(ChildProcess& process) {
    for (int i = 0; i < 500 && !process.poll(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(process.poll());
}

// A reader printing frames of `reader_streams`, against the plan of live000 and archive000.
class LoadTestFrameLoops : public ::testing::Test {
protected:
    // The label supplies the "#1" and the "2 virtual camera(s)" of the expected lines. A duration
    // of 0 minutes ends a measurement with its first evaluated sample.
    LoadTestFrameLoops() {
        streams.add("live000", {"cam-a", StreamType::live});
        streams.add("archive000", {"cam-b", StreamType::archive});
        context.label = {1, 2};
        context.streaming_test_duration_minutes = 0;
        context.streaming_test_started_at_s = host_wall_clock_s();
    }

    // A test may call this repeatedly. Replacing the reader destroys the one before, and the frame
    // source has to be made anew right after it, as it reads from the descriptor of one particular
    // process.
    void start(const std::vector<std::string>& reader_streams, const std::string& script = "",
               long long max_time_between_valid_lines_s = 10) {
        std::string path = script.empty() ? "" : dir.write("script", script).string();
        reader.emplace(start_reader(reader_streams, path));
        frames.emplace(reader->process().stdout_fd(),
                       FrameSourceSettings{"", max_time_between_valid_lines_s});
    }

    ChildProcess& process() { return reader->process(); }

    MeasurementResult measure(SampleFeed& feed) {
        // The feed is passed by reference and stays with the test, which can inspect it
        // afterwards.
        return _measure_streams(process(), *frames, streams, feed, context, 0);
    }

    testkit::CapturedLog log;
    testkit::ScratchDir dir;
    StreamsMap streams;
    MeasurementContext context;
    // Declared before frames, so that the frame source is destroyed first and never outlives the
    // process whose pipe it reads. The scratch directory with the script outlives both.
    std::optional<TerminatingChild> reader;
    std::optional<DorvikFrameSource> frames;
};

// Returns the message of an expected exception. When nothing is thrown the fixed text makes the
// comparison fail, and an exception of another type passes through and fails the test.
template <typename Error>
std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    return "(nothing thrown)";
}

TEST_F(LoadTestFrameLoops, OpeningEndsWhenEveryStreamDelivered) {
    start({"live000", "archive000"});
    ::testing::internal::CaptureStdout();
    // The returned timestamp is compared with host wall clock readings on both sides of the call,
    // so it must be taken from that clock during the opening.
    double before = host_wall_clock_s();
    double timestamp_s = _open_streams(process(), *frames, streams, 5);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "    All streams opened.\n");
    EXPECT_GE(timestamp_s, before);
    EXPECT_LE(timestamp_s, host_wall_clock_s());
}

TEST_F(LoadTestFrameLoops, OpeningFailures) {
    // The plan holds live000 and archive000 only, so live999 is refused at once instead of being
    // ignored until the limit.
    start({"live000", "live999"});
    EXPECT_EQ(message_of<DorvikError>([&] { _open_streams(process(), *frames, streams, 5); }),
              "Cannot open video streams: unexpected stream id.");

    {
        // Frames of live000 come in real time; the limit passes ten times as fast.
        FastClock clock;
        // archive000 stays silent. Frames of live000 keep arriving and must not extend the limit,
        // which covers the opening as a whole.
        start({"live000"});
        auto started = steady_now();
        EXPECT_EQ(message_of<FennickStreamingIssue>(
                      [&] { _open_streams(process(), *frames, streams, 1); }),
                  "Cannot open video streams: timeout expired.");
        EXPECT_LT(steady_now() - started, std::chrono::seconds(3));
    }

    start({"live000"}, "@exit 3\n");
    // With the process surely gone, the opening meets the end of the output and not a reader that
    // is still starting.
    wait_until_ended(process());
    EXPECT_EQ(message_of<DorvikError>([&] { _open_streams(process(), *frames, streams, 5); }),
              "Can't open streams or streaming unexpectedly ended.");
}

TEST_F(LoadTestFrameLoops, BaselineSampleGivesNoProgressLine) {
    start({"live000", "archive000"});
    // The first sample is only the reference for later ones. The two empty answers must print
    // nothing, and the second sample gives (20 - 10) / (140 - 100) = 25 % and the single progress
    // line.
    ScriptedFeed feed({box_sample(100, 10), std::nullopt, std::nullopt, box_sample(140, 20)});
    ::testing::internal::CaptureStdout();
    MeasurementResult result = measure(feed);
    std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(output, std::regex("    \\d seconds passed; box CPU usage: 25%, "
                                                    "frame-dropping situations: 0 \\(live\\), 0 "
                                                    "\\(archive\\), stream lag at least: "
                                                    "0\\.\\d\\d\\d s \\(live\\), 0\\.\\d\\d\\d s "
                                                    "\\(archive\\)\\.\n"
                                                    "    Streaming test #1 with 2 virtual "
                                                    "camera\\(s\\) finished\\.\n")))
        << output;
    EXPECT_TRUE(result.issues.empty());
    // The track keeps the outer two readings, from which an average over the whole measurement can
    // be formed.
    EXPECT_EQ(result.track.first_cpu_times->uptime_s, 100);
    EXPECT_EQ(result.track.last_cpu_times->uptime_s, 140);
    EXPECT_DOUBLE_EQ(*result.track.cpu_usage_max, 0.25);
    EXPECT_GT(result.timestamp_s, context.streaming_test_started_at_s);
    EXPECT_FALSE(*feed.stopped);  // stopping is the caller's
}

TEST_F(LoadTestFrameLoops, SaturatedHostIsReportedAfterTheProgressLineOfItsPeriod) {
    start({"live000", "archive000"});
    // Adds host CPU times to a box sample; usage is again the difference of two readings.
    auto with_host = [](BoxSample sample, double busy, double total) {
        sample.host_cpu_times = HostCpuTimes{busy, total};
        return sample;
    };
    // The host was busy for 9.7 of 20 - 10 = 10 s, which is 97 %. Such a load gives a warning but
    // no issue, so the measurement still ends as finished.
    ScriptedFeed feed(
        {with_host(box_sample(100, 10), 0, 10), with_host(box_sample(140, 20), 9.7, 20)});
    ::testing::internal::CaptureStdout();
    MeasurementResult result = measure(feed);
    std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(
        output, std::regex("    \\d seconds passed; box CPU usage: 25%, [^\n]*\n"
                           "    WARNING: Host CPU usage: 97%\\. The host is overloaded, it can "
                           "affect test results: the limit found may be the host's, not the "
                           "box's\\.\n"
                           "    Streaming test #1 with 2 virtual camera\\(s\\) finished\\.\n")))
        << output;
    EXPECT_TRUE(result.issues.empty());
    EXPECT_NE(log.text().find("[report]     WARNING: Host CPU usage: 97%."), std::string::npos);
}

TEST_F(LoadTestFrameLoops, FramesFeedTheirTypeAndAnExceededThresholdAbortsTheMeasurement) {
    // With 240 minutes to go, an early end can only come from the issue; with 0 the first
    // evaluated sample would end the measurement anyway.
    context.streaming_test_duration_minutes = 240;
    // Builds a line as the reader prints it: the stream id inside a URL query, then the timestamp
    // in microseconds.
    auto frame = [](const char* id, long long pts) {
        return std::string("x ?quarvel_stream_id=") + id + "&stream=0 timestamp " +
               std::to_string(pts) + " us\n";
    };
    // The steps in live000 are 33333 and 66667 us. The second is twice the first, so one frame is
    // missing there. The hang keeps the reader alive, so its exit cannot end the measurement.
    start({}, frame("live000", 0) + frame("live000", 33333) + frame("live000", 100000) +
                  frame("archive000", 0) + "@hang\n");
    // The empty answers delay the second sample until the frames with the gap have been read, as
    // the drop must be counted before the evaluation.
    ScriptedFeed feed({box_sample(100, 10), std::nullopt, std::nullopt, box_sample(140, 20)});
    ::testing::internal::CaptureStdout();
    MeasurementResult result = measure(feed);
    std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("frame-dropping situations: 1 (live), 0 (archive)"), std::string::npos)
        << output;
    EXPECT_NE(output.find("\n    Streaming test #1 with 2 virtual camera(s) aborted because of "
                          "issues.\n"),
              std::string::npos)
        << output;
    ASSERT_EQ(result.issues.size(), 1u);
    EXPECT_EQ(message_of<QuarvelIssue>([&] { std::rethrow_exception(result.issues[0]); }),
              "1 frame-dropping situation(s) detected in live streams.");
    // The drop is booked under the type the plan gives for the stream id, and the archive figure
    // is untouched.
    EXPECT_EQ(result.figures.live.frame_drops, 1);
    EXPECT_EQ(result.figures.archive.frame_drops, 0);
}

TEST_F(LoadTestFrameLoops, PollerFailureEndsTheMeasurementWithItsIssue) {
    start({"live000", "archive000"});
    // The thread ended before its first sample: no frame is even read.
    ScriptedFeed dead({}, false, {poller_issue()});
    MeasurementResult result = measure(dead);
    // Exception pointers are equal only if they refer to the same exception object, so the feed's
    // issues must be handed on as they are and not wrapped or created again.
    EXPECT_EQ(result.issues, dead.get_issues());
    EXPECT_FALSE(result.track.has_baseline());
    // Zero shows that no frame set the timestamp.
    EXPECT_EQ(result.timestamp_s, 0);

    // The statistics then have nothing to show, and the load test fails with the issue.
    result.timestamp_s = host_wall_clock_s();
    ::testing::internal::CaptureStdout();
    // The callback supplies the free RAM in bytes: 1048576 is printed as 1 MB. The other figures
    // need samples and are N/A without them.
    std::string message = message_of<QuarvelIssue>(
        [&] { _conclude_load_test(result, context, [] { return 1048576LL; }); });
    std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(message, "1 issue(s) detected:");
    EXPECT_NE(output.find("        Box network errors: N/A (expected 0)\n"
                          "        Maximum box CPU usage: N/A\n"
                          "        Average box CPU usage: N/A\n"
                          "        Box free RAM: 1 MB\n"),
              std::string::npos)
        << output;

    // The failure marker taken from the list ends it the same way.
    ScriptedFeed marker({box_sample(100, 10), BoxSample{}}, true, {poller_issue()});
    result = measure(marker);
    EXPECT_EQ(result.issues, marker.get_issues());
    EXPECT_TRUE(result.track.has_baseline());
}

TEST_F(LoadTestFrameLoops, ReaderEndOrAnUnplannedStreamEndTheMeasurement) {
    start({"live000"}, "@exit 0\n");
    wait_until_ended(process());
    // An empty feed never reports a sample or a failure, which leaves the reader as the only
    // reason to stop.
    ScriptedFeed feed({});
    EXPECT_EQ(message_of<DorvikError>([&] { measure(feed); }), "Streaming unexpectedly ended.");

    start({"live000", "live777"});
    // During the measurement an unknown id fails as a lookup in the plan, with a KeyError, unlike
    // the DorvikError of the opening phase.
    EXPECT_EQ(message_of<KeyError>([&] { measure(feed); }), "Missing key: live777");
}

// A feed that takes its time with every frame, as a loop that falls behind its reader.
class SlowFeed : public ScriptedFeed {
public:
    SlowFeed() : ScriptedFeed({}) {}
    std::optional<BoxSample> get_results() override {
        // At 1 ms per call, a hundred frames take at least 0.1 s, time in which the reader can
        // exit with lines still waiting in the pipe.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::nullopt;
    }
};

// Ten times as fast as the real clock, and the gate of a reader's script: once the reader has
// written everything before its gate (the `written` file exists) and a wait on its output finds
// nothing to read, all of that output has been read, and the gate file opens.
class ReaderGateClock final : public Clock {
public:
    // fast_ is already bound when this runs, so previous_ refers to it. This clock binds itself in
    // the last initialiser, when both paths are set and poll can use them.
    ReaderGateClock(std::filesystem::path written, std::filesystem::path gate)
        : written_(std::move(written)), gate_(std::move(gate)), previous_(&bind_clock(*this)) {}
    // Hands the binding back to fast_, whose own destructor runs after this body.
    ~ReaderGateClock() override { bind_clock(*previous_); }
    // A copy would hand the binding back a second time on its destruction.
    ReaderGateClock(const ReaderGateClock&) = delete;
    ReaderGateClock& operator=(const ReaderGateClock&) = delete;

    SteadyTime steady_now() const override { return fast_.steady_now(); }
    WallTime wall_now() const override { return fast_.wall_now(); }
    int poll(pollfd* fds, nfds_t count, int timeout_ms) override {
        // In slices while the gate is shut: the reader may write its marker during a wait.
        for (int left_ms = timeout_ms;;) {
            // The order of the conditions matters. The marker is looked for first: once it exists
            // the reader writes nothing more before the gate, so a pipe found empty afterwards has
            // really been read out. Checked the other way round, lines written between the two
            // looks would be missed.
            if (!std::filesystem::exists(gate_) && std::filesystem::exists(written_) &&
                ::poll(fds, count, 0) == 0) {
                std::ofstream(gate_).flush();
            }
            int slice_ms = left_ms;
            // A wait without limit is sliced as well, as it could otherwise never notice the
            // marker. Once the gate is open the rest of the wait is done in one piece.
            if (!std::filesystem::exists(gate_) && (left_ms < 0 || left_ms > SLICE_MS)) {
                slice_ms = SLICE_MS;
            }
            int result = fast_.poll(fds, count, slice_ms);
            // Ends on ready data, on an error, or when the last slice covered all that was left. A
            // timeout of 50 ms runs as slices of 20, 20 and 10.
            if (result != 0 || slice_ms == left_ms) {
                return result;
            }
            // A negative value means no limit and has to stay as it is; counting it down would
            // change nothing but the number.
            if (left_ms > 0) {
                left_ms -= slice_ms;
            }
        }
    }

private:
    static constexpr int SLICE_MS = 20;  // 2 ms of real time
    FastClock fast_;  // bound before this clock, which hands the binding back to it
    std::filesystem::path written_;
    std::filesystem::path gate_;
    Clock* previous_;
};

// A reader that ends while its last lines are unread ends the measurement once they are read,
// whether or not the loop looked at the process meanwhile; one that ends while the loop waits for
// its next line ends it through the frame source's limit.
TEST_F(LoadTestFrameLoops, ReaderThatEndsIsSeenWhenItsOutputRunsOut) {
    // The timestamps are evenly spaced, so no dropped frame can end the measurement before the
    // reader does.
    std::string burst;
    for (int i = 0; i < 100; ++i) {
        burst += "x ?quarvel_stream_id=live000&stream=0 timestamp " + std::to_string(i * 33333) +
                 " us\n";
    }
    {
        SCOPED_TRACE("ends before its lines are read");
        // The limit of 30 s is far beyond the time needed, so the end of the output must be what
        // is reported, not a pause between lines.
        start({}, "@sleep 0.1\n" + burst + "@exit 0\n", 30);
        SlowFeed feed;
        EXPECT_EQ(message_of<DorvikError>([&] { measure(feed); }), "Streaming unexpectedly ended.");
    }
    {
        SCOPED_TRACE("ends while the loop waits");
        // The reader touches `written` after its line and then waits for `gate`, which the clock
        // opens only when that line has been read. Its exit therefore falls into the loop's wait
        // for the next line.
        const auto written = dir.path() / "written";
        const auto gate = dir.path() / "gate";
        ReaderGateClock clock(written, gate);
        // One line, not the burst: reading a burst could use up the limit on this clock.
        start({},
              burst.substr(0, burst.find('\n') + 1) + "@touch " + written.string() +
                  "\n@wait-for " + gate.string() + "\n@exit 0\n",
              1);
        SlowFeed feed;
        EXPECT_EQ(message_of<DorvikError>([&] { measure(feed); }),
                  "No valid data received from dorvik for 1 seconds.");
        // Without this check the test could pass with the reader still waiting at the gate,
        // because a silent reader runs into the same limit with the same message.
        EXPECT_TRUE(std::filesystem::exists(gate));
    }
}

TEST_F(LoadTestFrameLoops, PollerIsStoppedOnEveryWayOutOfTheMeasurement) {
    HttpsTestServer server;
    // The version and login replies have to be scripted before start_session, which signs in to
    // this server.
    testkit::script_server_version(server, "5.1.0.1");
    testkit::script_login(server, "tok");
    ServerApi api("127.0.0.1", server.port());
    api.start_session("admin", "pw");
    // The replies are used in turn: the first run gets a time, the second an HTTP 500.
    server.on("GET", "/api/getTime",
              std::vector<ScriptedReply>{
                  ScriptedReply::json({{"error", "0"}, {"reply", {{"vmsTime", "1700000000123"}}}}),
                  ScriptedReply::error(500, "Internal Server Error")});
    start({"live000", "archive000"});
    std::shared_ptr<bool> stopped;
    SampleFeedFactory start_poller = [&] {
        auto feed = std::make_unique<ScriptedFeed>(
            std::deque<std::optional<BoxSample>>{box_sample(100, 10), box_sample(140, 20)});
        // The measurement takes over the feed and may destroy it, so the shared flag is kept aside
        // before the feed is handed over. Each call stores the flag of its new feed, which starts
        // as false.
        stopped = feed->stopped;
        return feed;
    };
    std::optional<MeasurementStartClock> clock_before;
    ::testing::internal::CaptureStdout();
    // clock_before is filled by the call, with the server's time and the host's time side by side,
    // for the later comparison of the clocks.
    _run_measurement(process(), *frames, streams, start_poller, api, context, 0, clock_before);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(*stopped);
    ASSERT_TRUE(clock_before);
    EXPECT_EQ(clock_before->box_time.vms_time_ms, 1700000000123LL);
    EXPECT_NEAR(clock_before->host_time_s, host_wall_clock_s(), 5);
    EXPECT_NEAR(context.streaming_test_started_at_s, host_wall_clock_s(), 5);

    // The server's clock cannot be read: the phase fails, and the poller is stopped all the same.
    EXPECT_THROW(
        _run_measurement(process(), *frames, streams, start_poller, api, context, 0, clock_before),
        ServerApiError);
    EXPECT_TRUE(*stopped);
}

}  // namespace
}  // namespace quarvel
