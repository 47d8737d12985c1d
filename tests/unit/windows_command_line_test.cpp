/*
 * Checks how an argument list becomes one Windows command line, first argument by argument and
 * then as a whole, where the program name follows a stricter rule than the rest.
 */
#include "quarvel/core/windows_command_line.h"

#include <gtest/gtest.h>

#include "quarvel/core/platform_errors.h"

namespace quarvel {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatTheChildsRuntimeWouldSplitOrStrip) {
    struct Case {
        std::string argument;
        std::string quoted;
    };
    // Backslashes double only in front of a quote: the path ending in two gets four before the
    // closing quote, while the one after the drive stays single.
    std::vector<Case> cases = {
        {"plain", "plain"},
        {"C:\\dir\\file.txt", "C:\\dir\\file.txt"},  // backslashes alone stand for themselves
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\"", "\"\\\"\""},
        {"back\\\"quote", "\"back\\\\\\\"quote\""},  // the backslash doubled, the quote escaped
        {"trailing\\", "trailing\\"},
        {"trailing space\\", "\"trailing space\\\\\""},  // doubled before the closing quote
        {"C:\\dir with space\\\\", "\"C:\\dir with space\\\\\\\\\""},
        {"ünïcødé", "ünïcødé"},
    };
    for (const auto& [argument, quoted] : cases) {
        EXPECT_EQ(quote_windows_argument(argument), quoted) << argument;
    }
}

TEST(WindowsCommandLine, TheProgramIsQuotedWithoutEscapes) {
    EXPECT_EQ(windows_command_line({"C:\\Program Files\\PuTTY\\plink.exe", "-batch", "a b"}),
              "\"C:\\Program Files\\PuTTY\\plink.exe\" -batch \"a b\"");
    // Without the quotes the empty last argument would vanish from the child's list.
    EXPECT_EQ(windows_command_line({"ping", "-n", "1", ""}), "ping -n 1 \"\"");
    // A quote inside the program name has no escaped form, so it is refused.
    EXPECT_THROW(windows_command_line({"bad\"name.exe"}), ValueError);
}

}  // namespace
}  // namespace quarvel
