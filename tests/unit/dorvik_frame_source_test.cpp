/*
 * Checks how a DorvikFrameSource turns the output lines of a reader process into frames, and what
 * makes it give up. Except in the signal test, which runs a real child process, the test writes
 * lines into a pipe and passes its read end to _dorvik_frames() with the path of a lines file
 * (empty for none) and the limit in seconds without valid data. Calls of next() then pull frames,
 * skip other lines or throw, and a failure is final. Tests that depend on time create a FakeClock
 * before the source and do their later writes in its on_wait callback, since test and source share
 * one thread.
 */
#include "quarvel/load/dorvik_frame_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <string_view>
#include <thread>

#include "quarvel/core/child_process.h"
#include "quarvel/core/error_report.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/platform_errors.h"
#include "support/lib/captured_log.h"
#include "support/lib/fake_clock.h"
#include "support/test_pipe.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The source needs the stream id and the number between "timestamp" and "us". The date at the
// front is long past, so the lines file test expects a current stamp before it.
std::string frame_line(std::string_view id, long long pts) {
    return "2024-05-02 10:11:12.345 rtsps://10.0.3.2:7001/cam?quarvel_stream_id=" +
           std::string(id) + "&stream=0 frame 12, size 3456 bytes, timestamp " +
           std::to_string(pts) + " us\n";
}

// A healthy summary: it yields no frame and is not logged, but it counts as valid data. The same
// line with a failed count above 0 ends the load test.
const std::string SUMMARY_OK =
    "x Total bitrate 12.34 MBit/s, working sessions 4, failed 0, bytes read 99\n";

// The reader's side of the output: the test writes, the source reads.
struct ReaderPipe {
    testkit::TestPipe pipe = testkit::make_test_pipe();
    // Refers to the pipe of this very object. A copied or moved ReaderPipe would still refer to
    // the first one's pipe, so keep it where it was created.
    UniqueFd& read_end = pipe.read_end;

    // A failed ASSERT leaves only this helper; the calling test goes on.
    void write(std::string_view data) { ASSERT_TRUE(testkit::write_all(pipe.write_end, data)); }
    void close_writer() { pipe.write_end.reset(); }
};

// Turns the outcome of next() into text. If a frame comes instead of an error, the comparison
// fails with "(a frame)" in its message.
std::string message_of(DorvikFrameSource& frames) {
    try {
        frames.next();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(a frame)";
}

TEST(DorvikFrameSource, YieldsFramesAndSkipsWhatIsNoFrame) {
    testkit::CapturedLog log;
    ReaderPipe reader;
    // The second summary says "12 MBit/s" without decimals, so it is logged as unrecognized and
    // its "failed 1" ends nothing. A stray carriage return before a frame line does no harm, and
    // of two stream ids in a line the last one counts, which gives "b".
    reader.write(frame_line("live000", 100) + SUMMARY_OK + "\r\n" + "hello\r\n" +
                 "x Total bitrate 12 MBit/s, working sessions 4, failed 1, bytes read 99\n" + "\r" +
                 frame_line("live001", 200) +
                 "x quarvel_stream_id=a quarvel_stream_id=b "
                 "timestamp 7 us\n" +
                 "no line feed at the end: x quarvel_stream_id=archive000 "
                 "timestamp 300 us");
    // The end of the output also ends the last line, which has no line feed. While the writer
    // stays open, such a line gives no frame, as the pending_line case further down shows.
    reader.close_writer();
    auto frames = _dorvik_frames(reader.read_end.get(), "", 60);
    struct Expected {
        std::string_view id;
        std::int64_t pts;
    };
    for (auto [id, pts] : std::initializer_list<Expected>{
             {"live000", 100}, {"live001", 200}, {"b", 7}, {"archive000", 300}}) {
        DorvikFrame frame = frames.next();
        EXPECT_EQ(frame.stream_id, id);
        EXPECT_EQ(frame.pts_us, pts);
        // 1.6e9 seconds are about fifty years, so time counted from the start of the machine or
        // the test would not pass; it has to be wall-clock time.
        EXPECT_GT(frame.received_at_s, 1.6e9);
    }
    std::string text = log.text();
    // The empty text is the "\r\n" line: the carriage return is removed together with the line
    // feed.
    EXPECT_NE(text.find("Unrecognized line from dorvik: ''\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Unrecognized line from dorvik: 'hello'\n"), std::string::npos);
    EXPECT_NE(text.find("Unrecognized line from dorvik: 'x Total bitrate 12 MBit/s"),
              std::string::npos);
}

TEST(DorvikFrameSource, ReaderProblemsEndTheLoadTest) {
    struct Case {
        std::string line;
        std::string message;
    };
    // The first line has a stream id and a timestamp and could pass for a frame, but the warning
    // takes precedence. The message is what follows the last "WARNING: ", so "one WARNING: two"
    // gives "two".
    for (const auto& [line, message] : std::vector<Case>{
             {"frame line " + frame_line("live000", 1).substr(0, 100) +
                  " WARNING: late frame "
                  "timestamp 5 us\n",
              "Streaming error: late frame timestamp 5 us"},
             {"a WARNING: one WARNING: two\r\n", "Streaming error: two"},
             {"x Total bitrate 1.5 MBit/s, working sessions 3, failed 2, bytes read 9\n",
              "Streaming error: Some RTSP sessions failed."},
         }) {
        ReaderPipe reader;
        // The good frame behind the bad line must never be handed out.
        reader.write(frame_line("live000", 1) + line + frame_line("live000", 2));
        auto frames = _dorvik_frames(reader.read_end.get(), "", 60);
        EXPECT_EQ(frames.next().pts_us, 1);
        SCOPED_TRACE(line);
        EXPECT_EQ(testkit::thrown<DorvikError>([&] { frames.next(); })->message(), message);
        // Once failed, the source gives no further frames.
        EXPECT_EQ(message_of(frames), message);
    }
}

TEST(DorvikFrameSource, ControlCharactersOfItsLinesReachTheConsoleAndTheLogEscaped) {
    // As a reader that passes the server's text on unescaped would print it.
    const std::string hostile =
        "\x1b]0;owned\x07\x1b[31m\rx\xc2\x9b"
        "2J" +
        std::string(1, '\0');
    // Control characters are shown by code point: the bytes C2 9B are U+009B in UTF-8 and become
    // \x9b, not two escapes. The carriage return inside the line is kept and escaped, unlike one
    // right before the line feed.
    const std::string shown = "\\x1b]0;owned\\x07\\x1b[31m\\rx\\x9b2J\\x00";
    testkit::CapturedLog log;
    ReaderPipe reader;
    // The same text takes both ways out: the "noise" line goes straight to the log, while the
    // warning becomes an exception whose text reaches the console and the log through
    // report_exception().
    reader.write("noise " + hostile + "\n" + "dorvik: WARNING: DESCRIBE failed: 404 " + hostile +
                 "\n");
    auto frames = _dorvik_frames(reader.read_end.get(), "", 60);
    std::exception_ptr error;
    try {
        frames.next();
    } catch (const DorvikError&) {
        error = std::current_exception();
    }
    ASSERT_TRUE(error);
    ::testing::internal::CaptureStdout();
    report_exception("ERROR", error, "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\nERROR: Streaming error: DESCRIBE failed: 404 " + shown + "\n");
    const std::string text = log.text();
    EXPECT_NE(text.find("Unrecognized line from dorvik: 'noise " + shown + "'\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[report] ERROR: Streaming error: DESCRIBE failed: 404 " + shown + "\n"),
              std::string::npos)
        << text;
}

// C3 A9 is a complete character, so the first line is merely skipped. In C3 28 the second byte
// cannot continue the first, and the line raises ValueError rather than DorvikError. The repeated
// call throws again instead of moving on to the frame behind it.
TEST(DorvikFrameSource, InvalidUtf8EndsTheLoadTestAsItself) {
    ReaderPipe reader;
    reader.write("ok \xc3\xa9\n" + frame_line("live000", 1) + "bad \xc3\x28 x\n" +
                 frame_line("live000", 2));
    auto frames = _dorvik_frames(reader.read_end.get(), "", 60);
    EXPECT_EQ(frames.next().pts_us, 1);
    EXPECT_THROW(frames.next(), ValueError);
    EXPECT_THROW(frames.next(), ValueError);
}

// How long `next()` took to fail on the bound clock, and with what.
std::pair<Clock::duration, std::string> time_failure(DorvikFrameSource& frames) {
    // Both readings come from steady_now(), so with a FakeClock the duration is simulated time,
    // not the time the test ran.
    auto start = steady_now();
    std::string message = message_of(frames);
    return {steady_now() - start, message};
}

// The 1 is the limit that the tests using this text pass to _dorvik_frames().
const std::string NO_VALID_DATA = "No valid data received from dorvik for 1 seconds.";

// Four ways to deliver nothing useful after one good frame, all ending in the same message.
// Unrecognized lines do not extend the limit, and neither does a line still waiting for its line
// feed. A closed output is no error of its own here: the source still runs into the limit.
TEST(DorvikFrameSource, LivenessLimitEndsASilentOrUselessReader) {
    enum class Behaviour { silent, unrecognized_lines, pending_line, exited };
    for (Behaviour behaviour : {Behaviour::silent, Behaviour::unrecognized_lines,
                                Behaviour::pending_line, Behaviour::exited}) {
        SCOPED_TRACE(static_cast<int>(behaviour));
        FakeClock clock;
        testkit::CapturedLog log;
        ReaderPipe reader;
        reader.write(frame_line("live000", 1));
        auto frames = _dorvik_frames(reader.read_end.get(), "", 1);
        ASSERT_EQ(frames.next().pts_us, 1);
        if (behaviour == Behaviour::exited) {
            reader.close_writer();
        } else if (behaviour == Behaviour::pending_line) {
            // With a line feed this would be a frame. Without one it must neither count as data
            // nor show up in the log.
            reader.write("x quarvel_stream_id=live000 timestamp 5 us but no line feed");
        } else if (behaviour == Behaviour::unrecognized_lines) {
            // A line every 50 ms.
            clock.on_wait([&] {
                // At 50 ms a line, about 20 lines fit into the limit of 1 s; the check below asks
                // for at least 5.
                clock.advance(50ms);
                reader.write("garbage\n");
            });
        }
        auto [took, message] = time_failure(frames);
        EXPECT_EQ(message, NO_VALID_DATA);
        // The lower bound catches a source that gives up early, the upper one a source whose limit
        // is pushed back by useless input.
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 2500ms);
        size_t unrecognized = 0;
        for (size_t at = 0; (at = log.text().find("Unrecognized line", at)) != std::string::npos;
             ++at) {
            ++unrecognized;
        }
        if (behaviour == Behaviour::unrecognized_lines) {
            EXPECT_GE(unrecognized, 5);
        } else {
            EXPECT_EQ(unrecognized, 0) << log.text();
        }
    }
}

// The end check: run when a request finds the output already ended, so that a caller can see
// a reader that ended while its lines were still unread; not when the end comes during the
// wait, where the limit applies.
TEST(DorvikFrameSource, EndCheckRunsOnlyForAnEndFoundWithoutWaiting) {
    for (bool ends_during_wait : {false, true}) {
        SCOPED_TRACE(ends_during_wait);
        FakeClock clock;
        ReaderPipe reader;
        reader.write(frame_line("live000", 1));
        if (!ends_during_wait) {
            // Closed before the first request, yet the frame already in the pipe must still come
            // first; only the request after it finds the end.
            reader.close_writer();
        }
        auto frames = _dorvik_frames(reader.read_end.get(), "", 1);
        int checks = 0;
        frames.set_output_end_check([&] {
            ++checks;
            // What the check throws becomes the failure of the source, so later requests repeat
            // "checked".
            throw DorvikError("checked");
        });
        ASSERT_EQ(frames.next().pts_us, 1);
        // Installed only after the first frame, so the output ends inside the second request's
        // wait, 100 ms into its limit of 1 s.
        if (ends_during_wait) {
            clock.on_wait([&] {
                clock.advance(100ms);
                reader.close_writer();
            });
        }
        auto [took, message] = time_failure(frames);
        EXPECT_EQ(checks, ends_during_wait ? 0 : 1);
        EXPECT_EQ(message, ends_during_wait ? NO_VALID_DATA : "checked");
        EXPECT_LT(took, ends_during_wait ? 2500ms : 500ms);
        EXPECT_EQ(message_of(frames), message);  // the source's failure from then on
    }
}

TEST(DorvikFrameSource, SummaryLinesKeepTheReaderAlive) {
    FakeClock clock;
    ReaderPipe reader;
    auto frames = _dorvik_frames(reader.read_end.get(), "", 1);
    int written = 0;
    clock.on_wait([&] {
        if (written < 8) {
            clock.advance(250ms);
            // The first seven waits bring summaries and the eighth brings the frame, 8 x 250 ms =
            // 2 s after the start. Each gap is well under the limit, but their sum is twice the
            // limit, so the summaries must restart it.
            reader.write(written++ < 7 ? SUMMARY_OK : frame_line("live009", 9));
        }
    });
    DorvikFrame frame = frames.next();
    EXPECT_EQ(frame.stream_id, "live009");
    EXPECT_GE(clock.elapsed(), 2s);  // past the limit of 1 s
}

TEST(DorvikFrameSource, HugeLinesStayBoundedAndAreShownCut) {
    FakeClock clock;
    testkit::CapturedLog log;
    ReaderPipe reader;
    // More than the pipe holds: a pipeful whenever the source has emptied it, then the end.
    std::string output = std::string(300000, 'x') + "\n" + frame_line("live000", 1) +
                         std::string(1000000, 'y');  // a reader that never ends its line
    // A view into output that shrinks with each write; output has to stay unchanged while the
    // callback is in use.
    std::string_view unwritten = output;
    clock.on_wait([&] {
        // Everything is written, so the output ends and the limit takes over. The unfinished line
        // of y's gives no frame but is still logged, with its full length.
        if (unwritten.empty()) {
            reader.close_writer();
            return;
        }
        constexpr size_t PIPE_BYTES = 64 * 1024;
        // The x line needs five writes: four full ones carry 262,144 bytes, and the fifth holds
        // the remaining 37,856, the line feed, the frame line and the first y's.
        size_t part = std::min(unwritten.size(), PIPE_BYTES);
        reader.write(unwritten.substr(0, part));
        unwritten.remove_prefix(part);
    });
    auto frames = _dorvik_frames(reader.read_end.get(), "", 1);
    EXPECT_EQ(frames.next().pts_us, 1);
    EXPECT_EQ(message_of(frames), NO_VALID_DATA);
    std::string text = log.text();
    EXPECT_NE(text.find("(a line of 300000 bytes, only its first 65536 shown)"), std::string::npos);
    EXPECT_NE(text.find("(a line of 1000000 bytes, only its first 65536 shown)"),
              std::string::npos);
}

// The lines file's own clock: time() reads a coarser one that can lag it across a second.
std::string local_stamp_now() {
    time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    tm local{};
    localtime_r(&now, &local);
    char text[64];
    // strftime() returns the number of characters written, 19 here, which becomes the length of
    // the string.
    return {text, strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local)};
}

TEST(DorvikFrameSource, CopiesEveryLineToTheLinesFileWithItsTime) {
    testkit::ScratchDir dir;
    // Old content, to show that the file is replaced, and not before the first next().
    auto path = dir.write("lines.txt", "left from the last load test\n");
    std::string stamp;
    {
        ReaderPipe reader;
        auto frames = _dorvik_frames(reader.read_end.get(), path.string(), 60);
        // Nothing happens before the first request.
        EXPECT_EQ(testkit::read_file(path), "left from the last load test\n");
        stamp = local_stamp_now();
        // A line that already begins with the current second is copied as it is. The line from
        // 2000 and the frame line have other dates, so the current stamp goes in front of them;
        // the "\r\n" becomes a plain line feed.
        reader.write(stamp + " already stamped quarvel_stream_id=a b timestamp 1 us\n" +
                     "2000-01-01 00:00:00 an old stamp\r\n" + frame_line("live000", 2));
        EXPECT_EQ(frames.next().pts_us, 1);
        EXPECT_EQ(frames.next().pts_us, 2);
    }
    // The lines may be written as late as the source's end (a slow sanitized build can cross
    // into the next second by then).
    if (local_stamp_now() != stamp) {
        GTEST_SKIP() << "the second changed during the test";
    }
    // Complete once the load test's source is gone.
    EXPECT_EQ(testkit::read_file(path),
              stamp + " already stamped quarvel_stream_id=a b timestamp 1 us\n" + stamp +
                  " 2000-01-01 00:00:00 an old stamp\n" + stamp + " " + frame_line("live000", 2));

    ReaderPipe reader;
    auto frames = _dorvik_frames(reader.read_end.get(), (dir.path() / "no/such/dir").string(), 60);
    // The missing directory is noticed by next(), not when the source is created, because the file
    // is opened on the first request.
    EXPECT_THROW(frames.next(), SystemError);
}

TEST(DorvikFrameSource, LinesFileIsCurrentWhileTheReaderIsQuiet) {
    FakeClock clock;
    testkit::ScratchDir dir;
    auto path = dir.path() / "lines.txt";
    ReaderPipe reader;
    auto frames = _dorvik_frames(reader.read_end.get(), path.string(), 1);
    reader.write(frame_line("live000", 1));
    bool second_written = false;
    // The callback looks into the lines file at the moment the source has to wait, and reports
    // what it saw through the timestamp it writes: 2 if the first line was already there, 666 if
    // it was still held back.
    clock.on_wait([&] {
        if (second_written) {
            return;
        }
        second_written = true;
        clock.advance(300ms);
        // Written out before the source waited for more.
        reader.write(testkit::read_file(path).find("timestamp 1 us") != std::string::npos
                         ? frame_line("live000", 2)
                         : frame_line("live000", 666));
    });
    frames.next();
    EXPECT_EQ(frames.next().pts_us, 2);
}

// On Windows, terminate() ends the child's job outright: no signal reaches its wait there
// (Ctrl+C during a wait has its own Windows test, windows_ctrl_c_ends_a_wait).
#ifndef _WIN32
TEST(DorvikFrameSource, SignalsEndTheWaitPromptly) {
    for (const char* mode : {"silent", "ended"}) {
        SCOPED_TRACE(mode);
        StartOptions options;
        // Routed to a pipe so that the test can read the line with which the probe announces
        // itself.
        options.stdout_route = OutputRoute::pipe();
        ChildProcess probe = ChildProcess::start(
            {testkit::test_program("frame_source_probe").string(), mode}, options);
        BoundedLineReader output(probe.stdout_fd(), 1024);
        auto started = output.next(deadline_after(5));
        // The signal must not be sent before this line, or it could hit the probe while it is
        // still starting.
        ASSERT_EQ(started.line, "reading");
        std::this_thread::sleep_for(100ms);  // well inside its wait for a line
        auto signalled_at = Clock::now();
        probe.terminate();
        std::optional<int> code;
        // Gives up after 5 s, so a probe that ignores the signal fails the checks below instead of
        // hanging the test.
        while (!(code = probe.poll()) && Clock::now() - signalled_at < 5s) {
            std::this_thread::sleep_for(5ms);
        }
        // 143, following the shell's convention for a process ended by a signal.
        EXPECT_EQ(code, 128 + SIGTERM);
        EXPECT_LT(Clock::now() - signalled_at, 1s);
    }
}
#endif

}  // namespace
}  // namespace quarvel
