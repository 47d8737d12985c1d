/*
 * Checks the report that compares how long a streaming test took by the box's clock and by the
 * host's. Each test hands over the clock readings taken at the start, lets a local HTTPS server
 * answer the second time request, and looks at two outputs separately: the console for the
 * durations and the log for request durations and failures. A failed comparison must stay off the
 * console and raise nothing.
 */
#include "quarvel/loadtest/box_clock_comparison.h"

#include <gtest/gtest.h>

#include <regex>

#include "quarvel/inspection/time_diff.h"
#include "support/lib/captured_log.h"
#include "support/lib/fake_server_routes.h"
#include "support/lib/https_test_server.h"

namespace quarvel {
namespace {

using testkit::HttpsTestServer;
using testkit::ScriptedReply;

class LoadTestBoxClock : public ::testing::Test {
protected:
    // server and api are already constructed here, as members are initialised before the
    // constructor body runs.
    LoadTestBoxClock() { testkit::sign_in(server, api); }

    std::string compare(const std::optional<MeasurementStartClock>& before) {
        ::testing::internal::CaptureStdout();
        _compare_box_clock(api, before);
        return ::testing::internal::GetCapturedStdout();
    }

    MeasurementStartClock ten_seconds_ago() {
        // The box reading is fixed, whereas the host reading is relative to now, because only the
        // box's later time can be scripted.
        return {BoxTime{1700000000000LL, 0.25}, host_wall_clock_s() - 10};
    }

    testkit::CapturedLog log;
    HttpsTestServer server;
    ServerApi api{"127.0.0.1", server.port()};
};

TEST_F(LoadTestBoxClock, ReportsBothDurationsAndLogsTheRequestDurations) {
    // 1700000010500 - 1700000000000 is 10500 ms, printed as 10.500 s. The host duration is real
    // time, so the pattern leaves up to 99 ms for the request.
    server.on("GET", "/api/getTime",
              ScriptedReply::json({{"error", "0"}, {"reply", {{"vmsTime", "1700000010500"}}}}));
    std::string output = compare(ten_seconds_ago());
    EXPECT_TRUE(
        std::regex_match(output, std::regex("Streaming duration by box clock: 10\\.500 s\\.\n"
                                            "Streaming duration by host clock: 10\\.0\\d\\d "
                                            "s\\.\n\n")))
        << output;
    EXPECT_TRUE(std::regex_search(
        log.text(), std::regex(" /api/getTime request duration before the test: 0\\.25 s\\.\n"
                               "/api/getTime request duration after the test: 0\\.\\d+(e-\\d+)? "
                               "s\\.\n\n")))
        << log.text();
    EXPECT_EQ(log.text().find("Can't obtain"), std::string::npos);
}

TEST_F(LoadTestBoxClock, FailuresAreOnlyLogged) {
    struct Case {
        ScriptedReply reply;
        bool before_has_time;
        std::string logged;
    };
    const Case cases[] = {
        {ScriptedReply::error(500, "Internal Server Error"), true,
         "Can't obtain box time: Server failed to execute API request: Server internal error (HTTP "
         "code 500).\n"},
        {ScriptedReply::json({{"error", "1"}}), true,
         "Can't obtain box time: the Server's reply carried no time after the tests\n"},
        {ScriptedReply::json({{"error", "0"}, {"reply", {{"vmsTime", "1"}}}}), false,
         "Can't obtain box time: the Server's reply carried no time when the measurement "
         "began\n"},
    };
    // The log keeps growing over the cases, which works because each expected message has its own
    // wording.
    for (const Case& c : cases) {
        server.on("GET", "/api/getTime", c.reply);
        MeasurementStartClock before = ten_seconds_ago();
        if (!c.before_has_time) {
            // Here the server answers properly and only the earlier reading is absent, so the
            // message must name the start of the measurement.
            before.box_time.vms_time_ms.reset();
        }
        EXPECT_EQ(compare(before), "");
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
}

}  // namespace
}  // namespace quarvel
