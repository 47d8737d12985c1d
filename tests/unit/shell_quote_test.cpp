/*
 * Checks shell_quote from two sides: a table compares the exact quoted spelling, and a round trip
 * hands the quoted word to /bin/sh and compares what the shell gives back. The table settles which
 * words stay bare; the round trip needs no expected spelling.
 */
#include "quarvel/box/shell_quote.h"

#include <gtest/gtest.h>

#include "quarvel/core/run_process.h"

namespace quarvel {
namespace {

TEST(ShellQuote, LeavesSafeWordsAloneAndQuotesTheRest) {
    struct Case {
        std::string value;
        std::string quoted;
    };
    // An empty value must become '' or the word would vanish from the command. A single quote
    // cannot appear inside single quotes, so it's closes them, adds \' and opens them again.
    std::vector<Case> cases = {
        {"10.0.0.5", "10.0.0.5"},
        {"eth0", "eth0"},
        {"/sys/class/net/eth0/speed", "/sys/class/net/eth0/speed"},
        {"user@host", "user@host"},
        {"a_b=c,d:e%f+g-h", "a_b=c,d:e%f+g-h"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"*", "'*'"},
        {"~root", "'~root'"},
    };
    for (const auto& [value, quoted] : cases) {
        EXPECT_EQ(shell_quote(value), quoted) << value;
    }
}

// The shell must give back exactly the value, whatever it holds.
TEST(ShellQuote, RoundTripsAwkwardValuesThroughARealShell) {
#ifdef _WIN32
    GTEST_SKIP() << "the quoting is for the box's POSIX shell, which a Windows host lacks";
#endif
    std::vector<std::string> values = {
        "",
        "it's",
        "'",
        "''''",
        "a  b\tc",
        "line one\nline two\n",
        "$(echo injected)",
        "`echo injected`",
        "${HOME}",
        "back\\slash\\",
        "semi;colon && pipe | amp & lt < gt >",
        "\"double\" 'single'",
        "Grüße, мир, 日本",
        "-n",
        "!event",
        "glob*?[a]",
        "#comment",
    };
    for (const auto& value : values) {
        // printf '%s' adds no newline, so values ending in one compare exactly.
        RunResult run = run_process({"/bin/sh", "-c", "printf '%s' " + shell_quote(value)});
        EXPECT_EQ(run.returncode, 0) << value;
        EXPECT_EQ(run.stdout_data, value) << "quoted as " << shell_quote(value);
    }
}

}  // namespace
}  // namespace quarvel
