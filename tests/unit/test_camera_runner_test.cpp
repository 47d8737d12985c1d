#include "quarvel/load/test_camera_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "quarvel/core/errors.h"
#include "support/lib/captured_log.h"
#include "support/test_support.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The argument tests never start anything with these paths; the tests that do start a process put
// their own path in fennick_bin first.
TestCameraRunnerSettings defaults() {
    TestCameraRunnerSettings settings;
    settings.fennick_bin = "/app/tools/bin/fennick";
    settings.test_file_high_resolution = "/app/high.ts";
    settings.test_file_low_resolution = "/app/low.ts";
    return settings;
}

TEST(FennickArgs, ExactVectorsForTheOptionCombinations) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*change)(TestCameraRunnerSettings&);
        std::vector<std::string> tail;  // after "--fps-primary", "30"
    };
    const std::vector<Case> cases = {
        {"defaults",
         [](TestCameraRunnerSettings&) {},
         {"--fps-secondary", "7", R"(files="/app/high.ts";secondary-files="/app/low.ts";count=4)",
          "--unloop-pts", "--shift-pts-primary-period-us", "10033334",
          "--shift-pts-secondary-period-us", "10000000"}},
        {"no secondary stream",
         [](TestCameraRunnerSettings& s) { s.enable_secondary_stream = false; },
         {"--no-secondary", R"(files="/app/high.ts";count=4)", "--unloop-pts",
          "--shift-pts-primary-period-us", "10033334"}},
        {"no unlooping",
         [](TestCameraRunnerSettings& s) { s.unloop_via_fennick = false; },
         {"--fps-secondary", "7", R"(files="/app/high.ts";secondary-files="/app/low.ts";count=4)"}},
        {"neither",
         [](TestCameraRunnerSettings& s) {
             s.unloop_via_fennick = false;
             s.enable_secondary_stream = false;
         },
         {"--no-secondary", R"(files="/app/high.ts";count=4)"}},
        {"frame log, extra args and a path with spaces",
         [](TestCameraRunnerSettings& s) {
             // Unlooping is off here, so the frame log and the extra arguments follow the files
             // argument directly.
             s.unloop_via_fennick = false;
             // The space needs no escaping: the whole files=... text is one element of the vector,
             // and its quotes are part of that element.
             s.test_file_high_resolution = "/my media/high res.ts";
             s.fennick_frame_log_file = "frames.log";
             // Runs of blanks, tabs and newlines act as one separator, and those at the ends yield
             // no empty arguments.
             s.fennick_extra_args = "  --verbose \t\n --seed=7   ";
         },
         {"--fps-secondary", "7",
          R"(files="/my media/high res.ts";secondary-files="/app/low.ts";count=4)", "--frame-log",
          "frames.log", "--verbose", "--seed=7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes its own copy of the defaults, so no option carries over into the next.
        TestCameraRunnerSettings settings = defaults();
        c.change(settings);
        std::vector<std::string> expected = {"/app/tools/bin/fennick", "--local-interface=10.0.3.1",
                                             "--pts", "--fps-primary", "30"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(_fennick_args(settings, "10.0.3.1", 30, 7, 4), expected);
    }
}

TEST(FennickArgs, ExtraArgsSplitAtAnyWhiteSpace) {
    // Empty or blank text gives no arguments at all, not one empty argument.
    EXPECT_THAT(_split_at_white_space(""), ElementsAre());
    EXPECT_THAT(_split_at_white_space(" \t "), ElementsAre());
    // The no-break space, the ideographic space and the control character 0x1f all separate.
    // Quotes have no special meaning, so 'e f' comes apart into two arguments. The literal is
    // broken after \x1f because the following d would otherwise be read as another hex digit.
    EXPECT_THAT(_split_at_white_space("a\u00a0b\u3000c\x1f"
                                      "d 'e f'"),
                ElementsAre("a", "b", "c", "d", "'e", "f'"));
    // Accented letters do not separate, so the two words stay whole.
    EXPECT_THAT(_split_at_white_space("caf\u00e9 na\u00efve"),
                ElementsAre("caf\u00e9", "na\u00efve"));
}

TEST(TestCameraRunning, StartsTheToolAndTerminatesItOnEveryWayOut) {
    testkit::ScratchDir dir;
    TestCameraRunnerSettings settings = defaults();
    settings.fennick_bin = testkit::load_tool_stand_in().string();
    settings.fennick_output_file = (dir.path() / "fennick.out").string();
    // The same inputs as in the call below, so this is both the vector the tool should receive and
    // the one the log should show.
    const std::vector<std::string> argv = _fennick_args(settings, "10.0.3.1", 30, 7, 3);

    testkit::CapturedLog log;
    for (bool by_error : {false, true}) {
        // A new load test empties the file that the previous one filled.
        dir.write("fennick.out", "left from the last load test\n");
        try {
            TestCameraRunning running = test_camera_running(settings, "10.0.3.1", 30, 7, 3);
            ASSERT_TRUE(
                testkit::wait_for_file_text(settings.fennick_output_file, "stand-in started"));
            EXPECT_EQ(running.process().poll(), std::nullopt);
            if (by_error) {
                // Leaves the scope by unwinding; the other round leaves it at the end of the try
                // block.
                throw FennickError("discovery failed");
            }
        } catch (const FennickError&) {
        }
        // The destructor does not wait, so the file is complete only once this text appears.
        // Reading it earlier, or starting the next round, could meet a process that is still
        // writing.
        ASSERT_TRUE(
            testkit::wait_for_file_text(settings.fennick_output_file, "stand-in terminated"));
        std::string expected_output;
        for (size_t i = 1; i < argv.size(); ++i) {
            expected_output += argv[i] + "\n";
        }
        // Both streams in one file, in the order written.
        EXPECT_EQ(testkit::read_file(settings.fennick_output_file),
                  expected_output + "stand-in started\nstand-in terminated\n");
    }
    // The vector is logged in full, one argument per line, with nothing masked.
    std::string entry = "Running fennick with the following command and args:\n";
    for (const auto& arg : argv) {
        entry += "    " + arg + "\n";
    }
    EXPECT_THAT(log.text(), HasSubstr(entry));
}

TEST(TestCameraRunning, LeavingTheScopeNeverWaitsForTheTool) {
    testkit::ScratchDir dir;
    TestCameraRunnerSettings settings = defaults();
    settings.fennick_bin = testkit::load_tool_stand_in().string();
    settings.fennick_output_file = (dir.path() / "fennick.out").string();
    settings.fennick_extra_args = "--stand-in-ignores-term";
    // Kept outside the block because the process must still be checked and killed after running is
    // gone.
    pid_t pid = -1;
    auto left_at = std::chrono::steady_clock::now();
    {
        TestCameraRunning running = test_camera_running(settings, "10.0.3.1", 30, 7);
        pid = running.process().pid();
        ASSERT_TRUE(testkit::wait_for_file_text(settings.fennick_output_file, "stand-in started"));
        // Taken as the last step in the block, so the time needed to start the tool is not
        // counted, only the time to leave.
        left_at = std::chrono::steady_clock::now();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - left_at, std::chrono::milliseconds(200));
    EXPECT_TRUE(
        testkit::wait_for_file_text(settings.fennick_output_file, "stand-in ignored SIGTERM"));
    EXPECT_EQ(::kill(pid, 0), 0);  // still running: nobody waited for it
    ::kill(-pid, SIGKILL);
}

TEST(TestCameraRunning, FailuresToStart) {
    testkit::ScratchDir dir;
    TestCameraRunnerSettings settings = defaults();
    settings.fennick_bin = (dir.path() / "missing").string();
    auto e =
        testkit::thrown<FennickError>([&] { test_camera_running(settings, "10.0.3.1", 30, 7); });
    // A program that cannot be started is reported as FennickError, with the system's reason in
    // the message.
    EXPECT_THAT(e->message(), ::testing::StartsWith("Unable to spawn virtual cameras: "));
    EXPECT_THAT(e->message(), HasSubstr("No such file or directory"));
    EXPECT_TRUE(e->original_exception().empty());
    // The program is valid again, so the output file in a missing directory is the only thing left
    // to fail. That error arrives as ProcessStartError, not wrapped in FennickError.
    settings.fennick_bin = testkit::load_tool_stand_in().string();
    settings.fennick_output_file = (dir.path() / "no/such/dir/out").string();
    EXPECT_THROW(test_camera_running(settings, "10.0.3.1", 30, 7), ProcessStartError);
}

}  // namespace
}  // namespace quarvel
