/*
 * Checks the count of storage failures that the server reports after a load test. Each test
 * scripts the reply of /api/getEvents on a local HTTPS server, and the code under test fetches it
 * through a signed-in ServerApi. The sum, the request target, the log lines and the errors for
 * unusable replies are compared.
 */
#include "quarvel/loadtest/storage_failure_count.h"

#include <gtest/gtest.h>

#include <limits>

#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"
#include "support/lib/captured_log.h"
#include "support/lib/fake_server_routes.h"
#include "support/lib/https_test_server.h"

namespace quarvel {
namespace {

using nlohmann::json;
using testkit::HttpsTestServer;
using testkit::ScriptedReply;

json event(const json& params, const json& aggregation_count) {
    return {{"eventParams", params}, {"aggregationCount", aggregation_count}};
}

json storage_failure(const json& aggregation_count) {
    return event({{"eventType", "storageFailureEvent"}}, aggregation_count);
}

class StorageFailureCountTest : public ::testing::Test {
protected:
    // Signing in comes first so that the test bodies can go straight to the events request.
    void SetUp() override { testkit::sign_in(server, api); }

    void reply_events(const json& events) {
        server.on("GET", "/api/getEvents",
                  ScriptedReply::json({{"error", "0"}, {"reply", events}}));
    }

    testkit::CapturedLog log;
    HttpsTestServer server;
    // Must stay below server: members are built in declaration order, and this one needs the port.
    ServerApi api{"127.0.0.1", server.port()};
};

TEST_F(StorageFailureCountTest, SumsTheAggregationCountsOfStorageFailures) {
    // 2 + 3 + 1 = 6: a count may arrive as a string, and extra parameters do no harm. The 5
    // belongs to another event type and the 7 to an event without a type; both are passed over
    // without an error.
    reply_events(
        json::array({storage_failure(2), event({{"eventType", "cameraDisconnectEvent"}}, 5),
                     event(json::object(), 7), storage_failure("3"),
                     event({{"eventType", "storageFailureEvent"}, {"reason", "x"}}, 1)}));
    EXPECT_EQ(_count_storage_failures(api, 1700000000123), 6);
    EXPECT_EQ(server.requests().back().target, "/api/getEvents?from=1700000000123");
    auto text = log.text();
    EXPECT_NE(text.find(" Requesting potential failure events from the Server...\n"),
              std::string::npos);
    EXPECT_NE(text.find(" Storage failures: 6\n"), std::string::npos);
}

// EXPECT_THROW needs its type at compile time, so each error type gets its own function, which the
// case table can hold as a pointer.
template <typename Error>
void expect_failure(ServerApi& api) {
    EXPECT_THROW(_count_storage_failures(api, 0), Error);
}

TEST_F(StorageFailureCountTest, HugeCountsSaturateInsteadOfWrapping) {
    // The first count already fills a long long, so adding 1 must stop at the maximum.
    reply_events(json::array({storage_failure(9223372036854775807LL), storage_failure(1)}));
    EXPECT_EQ(_count_storage_failures(api, 0), std::numeric_limits<long long>::max());
}

TEST_F(StorageFailureCountTest, UnusableEventsFail) {
    struct Case {
        std::string name;
        ScriptedReply reply;
        void (*expect)(ServerApi&);
    };
    auto events = [](const json& list) {
        return ScriptedReply::json({{"error", "0"}, {"reply", list}});
    };
    // A missing eventParams or aggregationCount is a KeyError, and an eventParams of the wrong
    // type a ValueError. Both an error reply and an HTTP error status surface as ServerApiError.
    const std::vector<Case> cases = {
        {"error reply", ScriptedReply::json({{"error", "1"}, {"errorString", "no"}}),
         expect_failure<ServerApiError>},
        {"error status", ScriptedReply::error(500, "Internal Server Error"),
         expect_failure<ServerApiError>},
        {"no eventParams", events(json::array({json{{"aggregationCount", 1}}})),
         expect_failure<KeyError>},
        {"eventParams no object", events(json::array({event("storageFailureEvent", 1)})),
         expect_failure<ValueError>},
        {"no aggregationCount",
         events(json::array({json{{"eventParams", {{"eventType", "storageFailureEvent"}}}}})),
         expect_failure<KeyError>},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same route is scripted again for each case, so the newest reply has to replace the
        // previous one.
        server.on("GET", "/api/getEvents", c.reply);
        c.expect(api);
    }
}

}  // namespace
}  // namespace quarvel
