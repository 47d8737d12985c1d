// The HTTP client through WinHTTP, against the local HTTPS test server that
// tests/support/https_peer hosts on the Linux side (its routes are listed there). The test
// command runs under that program, which hands the ports over in the environment.

#include "quarvel/api/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "quarvel/core/interruption.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

std::string peer_port(const char* port_variable) {
    const char* port = std::getenv(port_variable);
    if (port == nullptr) {
        throw std::runtime_error(std::string(port_variable) +
                                 " is not set: run the test under tests/support/https_peer");
    }
    return port;
}

std::string peer_url(const char* port_variable, const std::string& target) {
    return "https://127.0.0.1:" + peer_port(port_variable) + target;
}

std::string url(const std::string& target) {
    return peer_url("QUARVEL_HTTPS_PEER_PORT", target);
}

TEST(WinHttpClient, TalksToASelfSignedServerWithAnotherName) {
    HttpClient client;
    auto got = client.get({url("/api/ping"), {}});
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.reason, "OK");
    EXPECT_EQ(got.body, R"({"error":"0"})");

    std::string body(3000, 'x');  // large enough that a client might ask to continue first
    auto posted = client.post(
        {url("/echo"), {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}}},
        body);
    EXPECT_EQ(posted.code, 201);
    EXPECT_EQ(posted.reason, "Created");
    auto seen = nlohmann::json::parse(posted.body);
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["authorization"], "Bearer t0k");
    EXPECT_EQ(seen["content_type"], "application/json");
    EXPECT_EQ(seen["expect"], "");
    EXPECT_EQ(seen["body"], body);
}

TEST(WinHttpClient, FollowsRedirectsAndKeepsTheLastStatusLine) {
    HttpClient client;
    auto moved = client.get({url("/old"), {}});
    EXPECT_EQ(moved.code, 201);
    EXPECT_EQ(moved.reason, "Created");
    EXPECT_EQ(nlohmann::json::parse(moved.body)["target"], "/new?x=1");

    auto conflict = client.get({url("/gone"), {}});
    EXPECT_EQ(conflict.code, 409);
    EXPECT_EQ(conflict.reason, "Conflict");
    EXPECT_EQ(conflict.body, "Conflict");

    // Redirects are bounded.
    EXPECT_THROW(client.get({url("/loop"), {}}), HttpTransportError);
}

// A reply may move a request only within the server that was asked (HTTPS, same host and
// port); the peer counts what reached the other places.
TEST(WinHttpClient, RedirectsStayOnTheServerThatWasAsked) {
    HttpClient client;
    const std::string secret_body = "username=admin&password=s3cret";
    struct Case {
        std::string target;
        std::string refused;
    };
    const Case cases[] = {
        {"/to-plain", "'http://127.0.0.2:" + peer_port("QUARVEL_HTTPS_PEER_ELSEWHERE_PORT") + "'"},
        {"/to-other-port",
         "'https://127.0.0.1:" + peer_port("QUARVEL_HTTPS_PEER_OTHER_PORT") + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto error = testkit::thrown<HttpTransportError>([&] {
            client.post({url(c.target), {{"Authorization", "Bearer t0k3n"}}}, secret_body);
        });
        EXPECT_EQ(std::string(error->what()),
                  "HTTPS request to " + url(c.target) + " failed: the reply redirects to " +
                      c.refused +
                      ", which is refused: only HTTPS on the same host and port is "
                      "followed");
        EXPECT_TRUE(error->request_sent());
    }
    EXPECT_EQ(nlohmann::json::parse(client.get({url("/elsewhere-seen"), {}}).body)["requests"], 0);

    // Within the server: 307 repeats the POST with its body and headers, 303 makes it a GET.
    auto kept = client.post({url("/keep"), {{"Authorization", "Bearer t0k3n"}}}, secret_body);
    EXPECT_EQ(kept.code, 201);
    auto seen = nlohmann::json::parse(kept.body);
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["target"], "/echo");
    EXPECT_EQ(seen["authorization"], "Bearer t0k3n");
    EXPECT_EQ(seen["body"], secret_body);
    auto other = nlohmann::json::parse(client.post({url("/see-other"), {}}, secret_body).body);
    EXPECT_EQ(other["method"], "GET");
    EXPECT_EQ(other["target"], "/new?x=2");
    EXPECT_EQ(other["body"], "");
}

TEST(WinHttpClient, ReadsReasonPhrasesAsSent) {
    HttpClient client;
    auto teapot = client.get({url("/teapot"), {}});
    EXPECT_EQ(teapot.code, 418);
    EXPECT_EQ(teapot.reason, "I'm a teapot");
    auto bare = client.get({url("/bare"), {}});
    EXPECT_EQ(bare.code, 503);
    EXPECT_EQ(bare.reason, "");
}

TEST(WinHttpClient, FailuresWithoutAReplyTellWhetherTheRequestWentOut) {
    // The limit that a case waits out is short; the other one leaves loopback time to spare.
    const HttpTimeouts short_connect{100ms, 5s};
    const HttpTimeouts short_stall{5s, 100ms};
    struct Case {
        std::string name;
        std::string url;
        HttpTimeouts timeouts;
        bool request_sent;
        bool timed_out;
    };
    const Case cases[] = {
        {"refused", peer_url("QUARVEL_HTTPS_PEER_CLOSED_PORT", "/"), short_connect, false, false},
        {"handshake never answered", peer_url("QUARVEL_HTTPS_PEER_SILENT_PORT", "/api/ping"),
         short_connect, false, true},
        {"reply never comes", url("/stall"), short_stall, true, true},
        {"closed after the request", url("/close"), short_stall, true, false},
        {"malformed URL", "https://", short_connect, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = std::chrono::steady_clock::now();
        HttpClient client(c.timeouts);
        auto error = testkit::thrown<HttpTransportError>([&] { client.get({c.url, {}}); });
        EXPECT_EQ(error->request_sent(), c.request_sent) << error->what();
        EXPECT_EQ(error->timed_out(), c.timed_out) << error->what();
        EXPECT_EQ(std::string(error->what()).rfind("HTTPS request to " + c.url + " failed: ", 0),
                  0u)
            << error->what();
        // Every case ends within its bound, none hangs.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
}

TEST(WinHttpClient, ABodyBeyondTheCapIsATransportFailure) {
    HttpClient client({5000ms, 30s}, 1024 * 1024);
    auto error = testkit::thrown<HttpTransportError>([&] { client.get({url("/huge"), {}}); });
    EXPECT_EQ(std::string(error->what()),
              "HTTPS request to " + url("/huge") + " failed: the reply body is larger than 1 MiB");
    EXPECT_TRUE(error->request_sent());
    EXPECT_FALSE(error->timed_out());
}

// In a child process of its own, since an interruption stays for the process's life. Exits
// with the signal's number when the request ended in Interrupted within a second.
void interrupt_a_request() {
    std::thread([] {
        std::this_thread::sleep_for(200ms);
        interruption::raise_interrupt(SIGINT);
    }).detach();
    // Limits far beyond the test's, so only the interruption can end the request.
    HttpClient client({60s, 60s});
    auto started = std::chrono::steady_clock::now();
    try {
        client.get({url("/stall"), {}});
    } catch (const Interrupted& interrupted) {
        std::_Exit(std::chrono::steady_clock::now() - started < 1200ms ? interrupted.signal_number
                                                                       : 100);
    } catch (...) {
    }
    std::_Exit(0);
}

TEST(WinHttpClient, AnInterruptionEndsARequestAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(interrupt_a_request(), ::testing::ExitedWithCode(SIGINT), "");
}

}  // namespace
}  // namespace quarvel
