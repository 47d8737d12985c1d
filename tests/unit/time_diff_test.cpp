/*
 * Compares the clock of a box with that of the host in two layers: _parse_box_time turns the text
 * printed by `date` into seconds or no value, and _check_time_diff sends the command, parses the
 * reply, reads the host clock through a callback and throws when the gap exceeds the threshold.
 * The fixture serves canned `date` replies and a fixed host time, so no result depends on a real
 * clock. A reply has to be registered before the check that needs it. The config file sets the
 * threshold, with a built-in default when it is absent.
 */
#include "quarvel/inspection/time_diff.h"

#include <gtest/gtest.h>

#include "quarvel/config/option_catalogue.h"
#include "quarvel/core/errors.h"
#include "support/lib/captured_log.h"
#include "support/lib/fake_box_connection.h"
#include "support/test_support.h"

namespace quarvel {
namespace {

using testkit::CannedReply;
using testkit::FakeBoxConnection;

TEST(BoxTime, DecimalSecondsWithOrWithoutNanoseconds) {
    struct Case {
        std::string output;
        // No value means the output must be rejected, which keeps a rejected text apart from a
        // parsed 0.
        std::optional<double> seconds;
    };
    // A `date` that does not know %N can print it literally, so a single trailing ".%N" counts as
    // no fraction. "nan", "inf" and "1e9" are listed because strtod would accept them.
    std::vector<Case> cases = {
        {"1700000000.123456789\n", 1700000000.123456789},
        {"1700000000.%N", 1700000000.0},
        {"  1700000000  ", 1700000000.0},
        {"1700000000.", 1700000000.0},
        {"1700000000.%N.%N", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"1e9", std::nullopt},
        {"Tue Jan  2 10:00:00 UTC 2024", std::nullopt},
        {"%s.%N", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, seconds] : cases) {
        EXPECT_EQ(_parse_box_time(output), seconds) << output;
    }
}

class TimeDiffTest : public ::testing::Test {
protected:
    ConfigParser ini_with(const std::string& content) {
        return ConfigParser(dir_.write("quarvel.ini", content).string(), ini_definition(), true);
    }
    ConfigParser default_ini() {
        // The file is not created, so the options keep their defaults, with a threshold of 3 s.
        return ConfigParser((dir_.path() / "none.ini").string(), ini_definition(), true);
    }
    std::string error_with_host_time(const ConfigParser& ini, double host_time) {
        try {
            _check_time_diff(box_, ini, [&] { return host_time; });
        } catch (const QuarvelError& error) {
            return std::string(error.type_name()) + ": " + error.message();
        }
        return "passed";
    }

    testkit::ScratchDir dir_;
    FakeBoxConnection box_;
};

TEST_F(TimeDiffTest, ThresholdItselfPassesAndJustAboveFails) {
    testkit::CapturedLog log;
    // With the box at 1000, host times 997 and 1003 give +3 and -3, which still pass; 996.99 gives
    // 3.01 and fails. The limit is inclusive and applies to the absolute difference.
    box_.on("date +%s.%N", {0, "1000.000000000\n"});
    ConfigParser ini = default_ini();
    EXPECT_EQ(error_with_host_time(ini, 997.0), "passed");
    EXPECT_EQ(error_with_host_time(ini, 1003.0), "passed");
    EXPECT_EQ(error_with_host_time(ini, 996.99),
              "BoxStateError: The box time differs from the host time by more than 3 s.");
    EXPECT_EQ(error_with_host_time(ini, 1003.5),
              "BoxStateError: The box time differs from the host time by more than 3 s.");
    std::string text = log.text();
    EXPECT_NE(text.find("Time difference (box time minus host time): 3.000 s."), std::string::npos)
        << text;
    EXPECT_NE(text.find("Time difference (box time minus host time): -3.500 s."),
              std::string::npos);
}

TEST_F(TimeDiffTest, ThresholdFromTheFileShowsItsFractionalForm) {
    box_.on("date +%s.%N", {0, "1700000000.%N"});
    ConfigParser ini = ini_with("timeDiffThresholdSeconds = 5\n");
    // The difference is -4.5 s, which the default of 3 s would refuse, so passing proves that the
    // file's value is in use.
    EXPECT_EQ(error_with_host_time(ini, 1700000004.5), "passed");
    EXPECT_EQ(error_with_host_time(ini, 1700000010.0),
              "BoxStateError: The box time differs from the host time by more than 5.0 s.");
}

TEST_F(TimeDiffTest, UnreadableBoxTime) {
    struct Case {
        CannedReply reply;
        std::string error;
    };
    // A failed or blank reply is a command error, text that does not parse is a state error, and a
    // reply without an exit code keeps the connection's own message.
    std::vector<Case> cases = {
        {{1, ""}, "BoxCommandError: Unable to get current box time using the `date` command."},
        {{0, "\n"}, "BoxCommandError: Unable to get current box time using the `date` command."},
        {{0, "sometime"}, "BoxStateError: Cannot parse output of the `date` command."},
        {{0, "nan"}, "BoxStateError: Cannot parse output of the `date` command."},
        {{std::nullopt, "", "", "Connection timed out"}, "BoxCommandError: Connection timed out"},
    };
    ConfigParser ini = default_ini();
    for (const auto& c : cases) {
        box_.on("date +%s.%N", c.reply);
        EXPECT_EQ(error_with_host_time(ini, 0.0), c.error) << c.reply.stdout_text;
    }
}

TEST_F(TimeDiffTest, HostClockIsReadAfterTheBoxAnswered) {
    box_.on("date +%s.%N", {0, "100.0"});
    bool box_asked_first = false;
    _check_time_diff(box_, default_ini(), [&] {
        // Runs at the moment the host clock is read. Reading it before the command was sent would
        // add the command's travel time to the difference.
        box_asked_first = box_.sent_commands().size() == 1;
        return 100.0;
    });
    EXPECT_TRUE(box_asked_first);
}

}  // namespace
}  // namespace quarvel
