// SIGINT and SIGTERM end a request at once, not when the server or a timeout ends it. The
// request runs in a probe program: an interruption is permanent for its process.

#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "quarvel/core/child_process.h"
#include "support/lib/https_test_server.h"
#include "support/test_support.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using testkit::HttpsTestServer;
using testkit::ScriptedReply;

std::optional<int> wait_for_end(ChildProcess& child, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (auto code = child.poll()) {
            return code;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(child.pid(), SIGKILL);
    return std::nullopt;
}

TEST(ApiInterruption, ASignalEndsAStalledRequestAtOnce) {
    for (int signal_number : {SIGINT, SIGTERM}) {
        HttpsTestServer server;
        server.on("GET", "/api/getEvents", ScriptedReply::stall());
        auto child = ChildProcess::start({testkit::test_program("api_interruption_probe").string(),
                                          server.url("/api/getEvents")},
                                         {{}, OutputRoute::null(), OutputRoute::inherit()});
        ASSERT_TRUE(server.wait_for_requests(1, 20s)) << "the probe sent no request";

        auto signalled = std::chrono::steady_clock::now();
        ::kill(child.pid(), signal_number);
        auto code = wait_for_end(child, 20s);
        auto took = std::chrono::steady_clock::now() - signalled;

        ASSERT_TRUE(code) << "the probe did not end";
        EXPECT_EQ(*code, 128 + signal_number);
        // The probe's own timeouts are a minute and the transfer loop looks around every
        // few seconds on its own; ending well before that means the signal woke it.
        EXPECT_LT(took, 3s) << std::chrono::duration<double>(took).count() << " s";
    }
}

}  // namespace
}  // namespace quarvel
