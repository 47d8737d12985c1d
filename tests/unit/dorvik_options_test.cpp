/*
 * Feeds argument vectors to the option parser and checks the resulting options, or the reason in
 * the UsageError that it throws. User and password, or a token, end up as one authorization value.
 * A separate step overwrites secrets in the argument strings in place, and it has to tell option
 * names from option values just as the parser does.
 */
#include "dorvik/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorvik/errors.h"
#include "dorvik/secret_arguments.h"
#include "dorvik/stream_reader.h"
#include "support/thrown.h"

namespace dorvik {
namespace {

const std::string URL0 = "rtsps://10.0.0.2:7001/c1?quarvel_stream_id=live000&stream=0";
const std::string URL1 = "rtsps://10.0.0.2:7001/c1?quarvel_stream_id=archive000&pos=1&stream=0";

TEST(DorvikOptions, TakesTheRunnersArgumentVector) {
    // --count does not set anything visible here; it has to agree with the number of --url
    // arguments, which is two.
    const Options options =
        parse_options({"--timestamps", "--disable-restart", "-s", "10.0.0.2", "-u", "admin", "-p",
                       "secret", "--url", URL0, "--url", URL1, "--count", "2"});
    EXPECT_TRUE(options.timestamps);
    EXPECT_TRUE(options.disable_restart);
    EXPECT_EQ(options.server, "10.0.0.2");
    EXPECT_EQ(options.urls, (std::vector<std::string>{URL0, URL1}));
    // Basic authorization is the user and password joined by a colon and encoded in base64: 12
    // bytes become 16 characters, without padding.
    EXPECT_EQ(authorization_of(options), "Basic YWRtaW46c2VjcmV0");

    // The joined form with '=' must give the same result as a name followed by its value.
    const Options with_token = parse_options({"--token", "abc", "--url=" + URL0, "--count=1"});
    EXPECT_FALSE(with_token.timestamps);
    EXPECT_EQ(authorization_of(with_token), "Bearer abc");
    EXPECT_EQ(authorization_of(parse_options({"--url", URL0})), "");
    // Asking for help wins over a bad URL, so the vector is not refused.
    EXPECT_TRUE(parse_options({"--url", "bad", "--help"}).help);
}

TEST(DorvikOptions, RefusesBadVectorsWithAReason) {
    struct Case {
        std::vector<std::string> arguments;
        std::string reason;
    };
    // Each reason is only a part of the message. In the last row the second URL has no --url of
    // its own and is refused, since --url takes exactly one value. An empty token is an error and
    // does not mean "no token".
    for (const auto& [arguments, reason] : std::vector<Case>{
             {{}, "at least one --url"},
             {{"--url", URL0, "--count", "2"}, "--count 2 differs from the 1 URL(s)"},
             {{"--url", URL0, "--count", "x"}, "--count must be a whole number"},
             {{"--url", URL0, "--count"}, "--count needs a value"},
             {{"--url", "http://h/x"}, "not an rtsps:// or rtsp:// URL: 'http://h/x'"},
             {{"--url", URL0, "-u", "admin"}, "-u USER and -p PASSWORD go together"},
             {{"--url", URL0, "--token", "t", "-u", "a", "-p", "b"}, "exclude each other"},
             {{"--url", URL0, "--token", ""}, "--token needs a token"},
             {{"--url", URL0, "--timestamps=yes"}, "--timestamps takes no value"},
             {{"--url", URL0, "--frames"}, "unknown argument '--frames'"},
             {{"--url", URL0, URL1}, "unknown argument"},
         }) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        auto error = quarvel::testkit::thrown<UsageError>([&] { parse_options(arguments); });
        EXPECT_NE(std::string(error->what()).find(reason), std::string::npos)
            << error->what() << " / expected: " << reason;
    }
}

// The secrets' bytes in the process's own argument strings are overwritten once copied; every
// other argument, and the secrets' lengths, stay.
TEST(DorvikOptions, HidesTheTokenAndThePasswordInTheArgumentStrings) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> shown;
    };
    // In the third row the first -p is the value of -u, so the second one is the option and "pw"
    // is its secret; the last -p belongs to --url. In the fourth row -p ends the vector, so there
    // is no value to overwrite.
    const std::vector<Case> cases = {
        {{"dorvik", "-s", "box", "--token", "t0k", "--url", URL0},
         {"dorvik", "-s", "box", "--token", "xxx", "--url", URL0}},
        {{"dorvik", "--token=t0k", "--url=" + URL0}, {"dorvik", "--token=xxx", "--url=" + URL0}},
        {{"dorvik", "-u", "-p", "-p", "pw", "--url", "-p"},
         {"dorvik", "-u", "-p", "-p", "xx", "--url", "-p"}},
        {{"dorvik", "--url", URL0, "-p"}, {"dorvik", "--url", URL0, "-p"}},
    };
    for (const auto& c : cases) {
        // A copy, because the call writes into the strings and the case itself is const.
        std::vector<std::string> strings = c.arguments;
        std::vector<char*> argv;
        for (auto& argument : strings) {
            // The pointers stay valid because the strings are not resized or moved before the
            // call.
            argv.push_back(argument.data());
        }
        hide_secret_arguments(static_cast<int>(argv.size()), argv.data());
        // String equality includes the length, so a three-character token must become exactly
        // three x.
        EXPECT_EQ(strings, c.shown);
    }
}

}  // namespace
}  // namespace dorvik
