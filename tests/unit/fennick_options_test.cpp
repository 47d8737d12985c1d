// fennick's command line: the argument vectors the benchmark's runner builds, the file-list
// argument with its quoted paths, and the usage errors that must stop the tool at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fennick/errors.h"
#include "fennick/file_list.h"
#include "fennick/options.h"

namespace {

using fennick::FileList;
using fennick::Options;
using fennick::parse_file_list;
using fennick::parse_options;
using fennick::UsageError;

TEST(FennickFileList, TakesQuotedPathsWithBlanksAndSemicolons) {
    struct Case {
        std::string argument;
        std::string primary;
        std::string secondary;  // empty: none
        int count;
    };
    // A semicolon separates items only outside the quotes. In the third case "b=c.ts" and
    // "count=9" are parts of paths, and the count is the 2 at the end. Without a count item the
    // list means one camera.
    const std::vector<Case> cases = {
        {R"(files="/d/high.ts";secondary-files="/d/low.ts";count=4)", "/d/high.ts", "/d/low.ts", 4},
        {R"(files="/d/high.ts";count=300)", "/d/high.ts", "", 300},
        {R"(files="/my dir/a;b=c.ts";secondary-files="/x;count=9/l.ts";count=2)",
         "/my dir/a;b=c.ts", "/x;count=9/l.ts", 2},
        {R"(files="high.ts")", "high.ts", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        const FileList list = parse_file_list(c.argument);
        EXPECT_EQ(list.primary_file, c.primary);
        // A missing secondary file compares as the empty string, which cannot hide an empty path,
        // as those are refused.
        EXPECT_EQ(list.secondary_file.value_or(""), c.secondary);
        EXPECT_EQ(list.count, c.count);
    }
}

TEST(FennickFileList, RefusesMalformedLists) {
    // Each argument breaks one rule, so that a parser which lost that check would show up under
    // its own trace. The count must be a whole positive number with nothing after it: 4x is
    // refused, not read as 4.
    for (const std::string argument : {
             R"(files=/d/high.ts;count=1)",         // unquoted
             R"(files="/d/high.ts;count=1)",        // no closing quote
             R"(files="";count=1)",                 // empty path
             R"(files="/d/h.ts";count=0)",          // no cameras
             R"(files="/d/h.ts";count=-1)",         //
             R"(files="/d/h.ts";count=4x)",         //
             R"(files="/d/h.ts";count=)",           //
             R"(files="/d/h.ts";count=1;count=2)",  // twice
             R"(files="/d/h.ts"count=1)",           // no separator
             R"(files="/d/h.ts";)",                 // dangling separator
             R"(files="/d/h.ts";colour="red")",     // unknown item
             R"(count=3)",                          // no files
         }) {
        SCOPED_TRACE(argument);
        EXPECT_THROW(parse_file_list(argument), UsageError);
    }
}

// Builds arguments as a process receives them, after any shell: the file list is one element
// although its paths contain blanks. Both spellings of an option's value occur, "--name=value" and
// two separate elements, and options follow the file list too, so the parser may not rely on its
// being last.
std::vector<std::string> runner_vector(bool secondary, bool unloop) {
    std::vector<std::string> v = {"--local-interface=10.1.2.3", "--pts", "--fps-primary", "30"};
    if (secondary) {
        v.insert(v.end(), {"--fps-secondary", "7",
                           R"(files="/d i r/high.ts";secondary-files="/d i r/low.ts";count=4)"});
    } else {
        v.insert(v.end(), {"--no-secondary", R"(files="/d i r/high.ts";count=4)"});
    }
    if (unloop) {
        v.insert(v.end(), {"--unloop-pts", "--shift-pts-primary-period-us", "10033334"});
        // The secondary period is passed only along with a secondary file.
        if (secondary) {
            v.insert(v.end(), {"--shift-pts-secondary-period-us", "10000000"});
        }
    }
    v.insert(v.end(), {"--frame-log", "/tmp/frames.log"});
    return v;
}

TEST(FennickOptions, AcceptsTheRunnersVectors) {
    // The fullest vector, with every option that runner_vector knows except --no-secondary.
    const Options full = parse_options(runner_vector(true, true));
    EXPECT_EQ(full.local_interface, "10.1.2.3");
    EXPECT_TRUE(full.pts);
    EXPECT_EQ(full.fps_primary, 30);
    EXPECT_EQ(full.fps_secondary, 7);
    EXPECT_EQ(full.files.primary_file, "/d i r/high.ts");
    EXPECT_EQ(full.files.secondary_file, "/d i r/low.ts");
    EXPECT_EQ(full.files.count, 4);
    EXPECT_TRUE(full.unloop_pts);
    EXPECT_EQ(full.primary_period_us, 10033334);
    EXPECT_EQ(full.secondary_period_us, 10000000);
    EXPECT_EQ(full.frame_log, "/tmp/frames.log");

    // What was not given must read as absent, not as some default rate or period.
    const Options bare = parse_options(runner_vector(false, false));
    EXPECT_FALSE(bare.fps_secondary);
    EXPECT_FALSE(bare.files.secondary_file);
    EXPECT_FALSE(bare.unloop_pts);
    EXPECT_FALSE(bare.primary_period_us);
}

TEST(FennickOptions, HelpNeedsNothingElse) {
    EXPECT_TRUE(parse_options({"--help"}).help);
    // Help wins over the missing required options and over the unknown option that comes after it.
    EXPECT_TRUE(parse_options({"--pts", "--help", "--colour"}).help);
}

TEST(FennickOptions, RefusesUsageErrors) {
    // Takes the vector by value, so that each case extends a fresh copy and full stays valid.
    const auto with = [](std::vector<std::string> v, const std::vector<std::string>& extra) {
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    const auto full = runner_vector(true, true);
    // The first three cases spoil a valid vector: an unknown option, a second positional argument,
    // and an option whose value is missing at the end. The next ones have a rate of 0, a rate with
    // trailing text, and a host name where an address is needed. Then one required part is left
    // out at a time: the interface, the primary rate, the choice about the secondary stream, the
    // file list. The rest contradict themselves, as with a secondary rate but no secondary file or
    // the reverse, or give a period of 0.
    const std::vector<std::vector<std::string>> cases = {
        with(full, {"--colour"}),
        with(full, {"stray"}),
        with(full, {"--frame-log"}),
        {"--local-interface=10.1.2.3", "--pts", "--fps-primary", "0", "--no-secondary",
         R"(files="a";count=1)"},
        {"--local-interface=10.1.2.3", "--pts", "--fps-primary", "30x", "--no-secondary",
         R"(files="a";count=1)"},
        {"--local-interface=host.example", "--fps-primary", "30", "--no-secondary",
         R"(files="a";count=1)"},
        {"--fps-primary", "30", "--no-secondary", R"(files="a";count=1)"},
        {"--local-interface=10.1.2.3", "--no-secondary", R"(files="a";count=1)"},
        {"--local-interface=10.1.2.3", "--fps-primary", "30", R"(files="a";count=1)"},
        {"--local-interface=10.1.2.3", "--fps-primary", "30", "--no-secondary"},
        {"--local-interface=10.1.2.3", "--fps-primary", "30", "--fps-secondary", "7",
         R"(files="a";count=1)"},
        {"--local-interface=10.1.2.3", "--fps-primary", "30", "--no-secondary",
         R"(files="a";secondary-files="b";count=1)"},
        {"--local-interface=10.1.2.3", "--fps-primary", "30", "--no-secondary",
         R"(files="a";count=1)", "--shift-pts-primary-period-us", "0"},
        {"--local-interface=10.1.2.3", "--fps-primary", "30", "--no-secondary", "--fps-secondary",
         "7", R"(files="a";secondary-files="b";count=1)"},
    };
    for (const auto& arguments : cases) {
        // The joined arguments serve only as the trace, to tell which vector failed to throw.
        std::string shown;
        for (const auto& a : arguments) {
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        EXPECT_THROW(parse_options(arguments), UsageError);
    }
}

}  // namespace
