/*
 * Checks that SudoConfigured runs one sudo command over a box connection and passes only on a zero
 * exit status with the expected text. A fake connection supplies the replies, so no real box is
 * needed. The last test covers the result types themselves, whose formatted_message fills a
 * message template with arguments.
 */
#include "quarvel/box/sudo_configured.h"

#include <gtest/gtest.h>

#include "quarvel/box/box_test_result.h"
#include "quarvel/box/host_test_result.h"
#include "support/lib/fake_box_connection.h"
#include "support/lib/scoped_env.h"

namespace quarvel {
namespace {

using testkit::CannedReply;
using testkit::FakeBoxConnection;

// With -n sudo fails instead of asking for a password, so the check cannot hang at a prompt.
const std::string SUDO_ECHO = "sudo -n echo \"this is a test text\"";

TEST(SudoConfigured, PassesOnlyWhenSudoEchoesTheText) {
    struct Case {
        std::optional<CannedReply> reply;
        bool success;
        std::string formatted;
    };
    std::vector<Case> cases = {
        {CannedReply{0, "this is a test text\n"}, true, ""},
        {CannedReply{1, "", "sudo: a password is required\n"}, false,
         "Command `" + SUDO_ECHO + "` failed: sudo: a password is required"},
        {CannedReply{0, "something else\n", ""}, false, "Command `" + SUDO_ECHO + "` failed: "},
        {CannedReply{std::nullopt, "", "", "timed out"}, false,
         "Command `" + SUDO_ECHO + "` failed: "},
    };
    for (const auto& [reply, success, formatted] : cases) {
        FakeBoxConnection box;
        // The reply is registered under the exact command text, which ties the test to the command
        // SudoConfigured sends.
        box.on(SUDO_ECHO, *reply);
        BoxTestResult result = SudoConfigured(box).call();
        // A zero exit status with other output still fails, and the message then ends after the
        // colon because standard error is empty. The "timed out" text of the last case does not
        // reach the message either.
        EXPECT_EQ(result.success, success) << formatted;
        EXPECT_EQ(result.formatted_message(), formatted);
    }
}

TEST(SudoConfigured, ATransportWithoutCommandShowsNone) {
    // A Telnet transport failure carries no command.
    struct NoCommandBox : FakeBoxConnection {
        BoxConnectionResult _run_command(const std::string&, int, const ShOptions&) const override {
            return {std::nullopt, std::string(), std::nullopt};
        }
    } box;
    EXPECT_EQ(SudoConfigured(box).call().formatted_message(), "Command `None` failed: ");
}

TEST(SudoConfigured, DebugPrintsTheCommandOnStandardError) {
    FakeBoxConnection box;
    box.on(SUDO_ECHO, {0, "this is a test text\n"});
    testkit::ScopedEnv debug("DEBUG", "1");
    ::testing::internal::CaptureStderr();
    SudoConfigured(box).call();
    // The output is shown in quotes without its trailing newline.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "`" + SUDO_ECHO + "`: \"this is a test text\"\n");
}

TEST(TestResults, FormatTheirPlaceholders) {
    EXPECT_EQ(
        (BoxTestResult{false, "Command `{0}` failed: {1}", {"id", "nope"}}).formatted_message(),
        "Command `id` failed: nope");
    // Arguments are chosen by index, so {1}{0} gives "ba", and {2} stays as written because there
    // is no third argument.
    EXPECT_EQ((BoxTestResult{false, "{1}{0}{2}", {"a", "b"}}).formatted_message(), "ba{2}");
    EXPECT_EQ((BoxTestResult{true, "", {"x"}}).formatted_message(), "");
    EXPECT_EQ((HostTestResult{false, "Command `which sshpass` failed.", {}}).formatted_message(),
              "Command `which sshpass` failed.");
    // Host results use %s in order of appearance, and %% gives a single percent sign.
    EXPECT_EQ((HostTestResult{false, "%s of %s (100%%)", {"1", "2"}}).formatted_message(),
              "1 of 2 (100%)");
}

}  // namespace
}  // namespace quarvel
