/*
 * Runs HttpClient against scripted servers on the loopback network and checks what it returns,
 * what it sent and how it fails. Each test sets replies by method and path and makes its requests;
 * where it matters what went out, it then reads the server's own record. An error status such as
 * 409 or 503 is still a reply and comes back with its code, reason and body. A request that ends
 * without a usable reply throws HttpTransportError, whose request_sent and timed_out say how far
 * it got.
 */
#include "quarvel/api/http_client.h"

#include <gtest/gtest.h>

#include "support/lib/https_test_server.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using testkit::HttpsTestServer;
using testkit::ScriptedReply;
using namespace std::chrono_literals;

TEST(HttpClient, TalksToASelfSignedServerWithAnotherName) {
    HttpsTestServer server;
    server.on("GET", "/api/ping", ScriptedReply::json({{"error", "0"}}));
    server.on("POST", "/ec2/saveCamera", ScriptedReply::json({{"id", "{1}"}}, 201, "Created"));
    HttpClient client;

    auto got = client.get({server.url("/api/ping"), {{"Authorization", "Bearer t0k"}}});
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.reason, "OK");
    EXPECT_EQ(got.body, R"({"error":"0"})");

    std::string body(3000, 'x');  // large enough that a client might ask to continue first
    auto posted =
        client.post({server.url("/ec2/saveCamera"), {{"Content-Type", "application/json"}}}, body);
    EXPECT_EQ(posted.code, 201);
    EXPECT_EQ(posted.reason, "Created");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer t0k");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    // With an Expect header the client would hold the body back until the server told it to go on,
    // so a large body must go out without one.
    EXPECT_EQ(requests[1].header("Expect"), std::nullopt);
    EXPECT_EQ(requests[1].body, body);
}

TEST(HttpClient, FollowsRedirectsAndKeepsTheLastStatusLine) {
    HttpsTestServer server;
    // A chain of two hops, the first to a relative path and the second to a full URL with a query.
    // The code and reason must be those of the final 200 and not of the 301, and the query must
    // survive into the last request.
    server.on("GET", "/old", ScriptedReply::redirect("/older", 301, "Moved Permanently"));
    server.on("GET", "/older", ScriptedReply::redirect(server.url("/new?x=1")));
    server.on("GET", "/new", ScriptedReply::json({{"moved", true}}));
    // The last reply of this chain is an error status, which is returned like any other reply and
    // not thrown.
    server.on("GET", "/gone", ScriptedReply::redirect("/conflict", 307, "Temporary Redirect"));
    server.on("GET", "/conflict", ScriptedReply::error(409, "Conflict"));
    server.on("GET", "/loop", ScriptedReply::redirect("/loop"));
    HttpClient client;

    auto moved = client.get({server.url("/old"), {}});
    EXPECT_EQ(moved.code, 200);
    EXPECT_EQ(moved.reason, "OK");
    EXPECT_EQ(moved.body, R"({"moved":true})");
    EXPECT_EQ(server.requests().back().target, "/new?x=1");

    auto conflict = client.get({server.url("/gone"), {}});
    EXPECT_EQ(conflict.code, 409);
    EXPECT_EQ(conflict.reason, "Conflict");
    EXPECT_EQ(conflict.body, "Conflict");

    // Redirects are bounded.
    EXPECT_THROW(client.get({server.url("/loop"), {}}), HttpTransportError);
}

// A reply may move a request only within the server that was asked: to HTTPS on its host and
// port. The body (the login's password) and the headers (the session token) never reach
// another listener, and the request fails naming the refused place by its origin alone.
TEST(HttpClient, RedirectsStayOnTheServerThatWasAsked) {
    HttpsTestServer server;
    // This server differs from the first in address and scheme, the next one only in its port, and
    // the URL after that only in its scheme. Any one of these differences must be enough for a
    // refusal.
    HttpsTestServer plain({"127.0.0.2", false});
    HttpsTestServer other_port;
    const std::string same_port_in_the_clear = "http://127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string name;
        std::string location;
        std::string refused;  // as the message shows it
        int status;
    };
    // The first location carries a query, yet the expected text ends at the port: a redirect's
    // path and query may hold secrets and stay out of the message. The statuses matter as well,
    // since 307 and 308 would repeat the POST with its password, while 302 would go on as a GET
    // that could still carry the token.
    const Case cases[] = {
        {"another address in the clear", plain.url("/collect?pw=1"),
         "'http://127.0.0.2:" + std::to_string(plain.port()) + "'", 307},
        {"HTTPS on another port", other_port.url("/collect"),
         "'https://127.0.0.1:" + std::to_string(other_port.port()) + "'", 308},
        {"the same port in the clear", same_port_in_the_clear + "/collect",
         "'" + same_port_in_the_clear + "'", 307},
        {"another scheme", "ftp://127.0.0.1:21/", "'ftp://127.0.0.1:21'", 302},
    };
    const std::string secret_body = "username=admin&password=s3cret";
    const HttpRequest bearer{server.url("/login"), {{"Authorization", "Bearer t0k3n"}}};
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round scripts the same path again, so the reply set last is the one that counts.
        server.on("POST", "/login", ScriptedReply::redirect(c.location, c.status, "Moved"));
        auto error = testkit::thrown<HttpTransportError>([&] { client.post(bearer, secret_body); });
        EXPECT_EQ(std::string(error->what()),
                  "HTTPS request to " + server.url("/login") + " failed: the reply redirects to " +
                      c.refused +
                      ", which is refused: only HTTPS on the same host and port is "
                      "followed");
        // The server received the request and answered it, so a caller can't assume that nothing
        // happened there, even though the call failed.
        EXPECT_TRUE(error->request_sent());
        EXPECT_FALSE(error->timed_out());
        // A GET has no body to lose, but its Authorization header would travel along, so it is
        // refused in the same way.
        server.on("GET", "/login", ScriptedReply::redirect(c.location, c.status, "Moved"));
        EXPECT_THROW(client.get(bearer), HttpTransportError);
    }
    // An exception alone wouldn't prove that nothing leaked. These servers' records show that the
    // client stopped before sending them a request.
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(other_port.requests().empty());

    // Within the server: 307 and 308 repeat the POST with its body and headers, 301, 302 and 303
    // turn it into a GET without one.
    server.on("POST", "/login", ScriptedReply::redirect("/sessions", 307, "Temporary Redirect"));
    // The first hop was a relative path and this one is a full URL; both stay on the server's host
    // and port, so the password and the token may go along.
    server.on("POST", "/sessions",
              ScriptedReply::redirect(server.url("/v2/sessions"), 308, "Permanent Redirect"));
    server.on("POST", "/v2/sessions", ScriptedReply::json({{"token", "x"}}));
    auto logged_in = client.post(bearer, secret_body);
    EXPECT_EQ(logged_in.code, 200);
    EXPECT_EQ(logged_in.body, R"({"token":"x"})");
    auto last = server.requests().back();
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.target, "/v2/sessions");
    EXPECT_EQ(last.body, secret_body);
    EXPECT_EQ(last.header("Authorization"), "Bearer t0k3n");

    server.on("POST", "/submit", ScriptedReply::redirect("/result", 303, "See Other"));
    server.on("GET", "/result", ScriptedReply::json({{"done", true}}));
    EXPECT_EQ(client.post({server.url("/submit"), {}}, secret_body).code, 200);
    last = server.requests().back();
    EXPECT_EQ(last.method, "GET");
    EXPECT_EQ(last.target, "/result");
    // The password in the POST's body must not follow into the GET.
    EXPECT_EQ(last.body, "");
}

TEST(HttpClient, ReadsReasonPhrasesAsSent) {
    HttpsTestServer server;
    server.on("GET", "/teapot", ScriptedReply::error(418, "I'm a teapot"));
    server.on("GET", "/bare", ScriptedReply::error(503, ""));
    HttpClient client;
    EXPECT_EQ(client.get({server.url("/teapot"), {}}).reason, "I'm a teapot");
    auto bare = client.get({server.url("/bare"), {}});
    EXPECT_EQ(bare.code, 503);
    EXPECT_EQ(bare.reason, "");

    // The phrase is what follows the status code, without the line end, and may contain spaces
    // itself. A status line that ends after the code, with or without a trailing space, gives an
    // empty phrase and no error.
    EXPECT_EQ(_reason_phrase("HTTP/1.1 200 OK\r\n"), "OK");
    EXPECT_EQ(_reason_phrase("HTTP/1.1 500 Internal Server Error\r\n"), "Internal Server Error");
    EXPECT_EQ(_reason_phrase("HTTP/1.1 204\r\n"), "");
    EXPECT_EQ(_reason_phrase("HTTP/2 200 \r\n"), "");
}

TEST(HttpClient, FailuresWithoutAReplyTellWhetherTheRequestWentOut) {
    HttpsTestServer server;
    server.on("GET", "/stall", ScriptedReply::stall());
    server.on("GET", "/close", ScriptedReply::close());

    // The limit that a case waits out is short; the other one leaves loopback time to spare.
    const HttpTimeouts short_connect{100ms, 5s};
    // The first limit covers connecting together with the TLS handshake, the second the wait for a
    // reply, as the cases below show.
    const HttpTimeouts short_stall{5s, 100ms};
    struct Case {
        std::string name;
        std::function<std::string()> url;
        HttpTimeouts timeouts;
        bool request_sent;
        bool timed_out;
    };
    // Leaves the TLS handshake unanswered, so the client runs into its connect limit before it can
    // send any part of the request.
    HttpsTestServer silent;
    silent.stall_handshakes(true);
    int closed_port;
    {
        // Started only to learn a port number. The server ends with this scope, so a connection to
        // that port is then refused.
        HttpsTestServer gone;
        closed_port = gone.port();
    }
    // The four cases cover each combination of the two flags. They are independent: a timeout can
    // come before the request went out or after it, and so can a failure that isn't a timeout. A
    // caller needs the first flag to know whether repeating the request could make it take effect
    // twice.
    const Case cases[] = {
        {"refused", [&] { return "https://127.0.0.1:" + std::to_string(closed_port) + "/"; },
         short_connect, false, false},
        {"handshake never answered", [&] { return silent.url("/api/ping"); }, short_connect, false,
         true},
        {"reply never comes", [&] { return server.url("/stall"); }, short_stall, true, true},
        {"closed after the request", [&] { return server.url("/close"); }, short_stall, true,
         false},
    };
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        SCOPED_TRACE(c.name);
        HttpClient client(c.timeouts);
        auto error = testkit::thrown<HttpTransportError>([&] { client.get({c.url(), {}}); });
        EXPECT_EQ(error->request_sent(), c.request_sent) << c.name << ": " << error->what();
        EXPECT_EQ(error->timed_out(), c.timed_out) << c.name << ": " << error->what();
        // The message must name the URL in each case, so that a failure can be traced to its
        // request.
        EXPECT_NE(std::string(error->what()).find(c.url()), std::string::npos) << error->what();
        // Every case ends within its bound, none hangs.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
    }
}

TEST(HttpClient, ABodyBeyondTheCapIsATransportFailure) {
    HttpsTestServer server;
    // A small cap: going past it is the case, not the size of the default one.
    const size_t cap = 1024 * 1024;
    // One byte over the cap, 1048577 against 1048576, so the limit is tested right at its edge.
    server.on("GET", "/huge", ScriptedReply::text(std::string(cap + 1, 'x')));
    // The time limits are generous so that the size of the body ends the request and not the
    // clock.
    HttpClient client({std::chrono::milliseconds(5000), std::chrono::seconds(30)}, cap);
    auto error = testkit::thrown<HttpTransportError>([&] {
        client.get({server.url("/huge"), {}});
    });
    // The message gives the limit, 1048576 bytes written as 1 MiB, and not the size of the body.
    EXPECT_EQ(std::string(error->what()), "HTTPS request to " + server.url("/huge") +
                                              " failed: the reply body is larger than 1 MiB");
    EXPECT_TRUE(error->request_sent());
    EXPECT_FALSE(error->timed_out());
}

}  // namespace
}  // namespace quarvel
