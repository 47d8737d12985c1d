/*
 * Checks how the client talks to a server: building and logging requests, logging in, choosing the
 * REST prefix by version, and passing on replies that are refused, late or broken. Each test
 * scripts routes on a local HTTPS server, calls the client and looks at the result, the recorded
 * requests or the captured log. The client keeps a session token and the server version between
 * calls, so the order of calls matters, and several tests check that a failed call leaves neither
 * behind. Passwords and tokens must not appear in the log, which is why it is searched for them.
 */
#include "quarvel/api/server_api.h"

#include <gtest/gtest.h>

#include <thread>

#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"
#include "support/lib/captured_log.h"
#include "support/lib/fake_server_routes.h"
#include "support/lib/https_test_server.h"
#include "support/test_support.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using testkit::contains;

using nlohmann::json;
using testkit::HttpsTestServer;
using testkit::ScriptedReply;

class ServerApiTest : public ::testing::Test {
protected:
    testkit::CapturedLog log;
    HttpsTestServer server;
    // The server stands before the client and the base address because both read its port when
    // they are built. The second limit bounds the wait for a stalled reply.
    ServerApi api{
        "127.0.0.1", server.port(), {std::chrono::milliseconds(500), std::chrono::seconds(1)}};
    std::string base = "https://127.0.0.1:" + std::to_string(server.port());
};

TEST_F(ServerApiTest, LogsRequestsAndRepliesAsByteStrings) {
    server.on("GET", "/api/getTime", ScriptedReply::text("it's\n\x01"));
    server.on("POST", "/ec2/x", ScriptedReply::text("{}"));

    auto got = api.get_request(base + "/api/getTime");
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.body, "it's\n\x01");
    // With false the request is built without a token, so no login is needed first.
    api.post_request(api._create_request_for_api_entry("ec2/x", false), "{\"a\": \"\xc3\xa9\"}");

    std::string text = log.text();
    EXPECT_TRUE(
        contains(text, " Sending HTTP request GET to Server:\n    " + base + "/api/getTime\n"))
        << text;
    // The body contains a single quote, so the byte string is put in double quotes; the reply "{}"
    // further down gets single ones. The line break and the byte 1 are escaped.
    EXPECT_TRUE(contains(text, " Got HTTP response 200:\n    b\"it's\\n\\x01\"\n")) << text;
    // The log works on bytes, not characters: the one letter é in the data shows as its two UTF-8
    // bytes.
    EXPECT_TRUE(contains(text, " Sending HTTP POST request to Server:\n    " + base +
                                   "/ec2/x\n    with data\n    b'{\"a\": \"\\xc3\\xa9\"}'\n"))
        << text;
    EXPECT_TRUE(contains(text, " Got HTTP response 200:\n    b'{}'\n")) << text;
}

TEST_F(ServerApiTest, AnErrorStatusThrowsAndLogsNothingOfTheReply) {
    server.on("GET", "/api/secret", ScriptedReply::error(409, "Conflict"));
    // get_request() lets the HttpError out as it is. Operations above it, such as start_session(),
    // wrap it in a ServerApiError.
    auto error = testkit::thrown<HttpError>([&] { api.get_request(base + "/api/secret"); });
    EXPECT_EQ(error->code(), 409);
    EXPECT_EQ(error->reason(), "Conflict");
    EXPECT_EQ(error->url(), base + "/api/secret");
    EXPECT_FALSE(contains(log.text(), "Got HTTP response")) << log.text();
}

TEST_F(ServerApiTest, AuthenticatedRequestsCarryTheSessionToken) {
    // Asking for an authenticated request before a login is a mistake of the calling code, so it
    // fails as an assertion before anything is sent.
    EXPECT_THROW(api._create_request_for_api_entry("ec2/getCamerasEx"), AssertionError);
    auto plain = api._create_request_for_api_entry("api/getEvents?from=5", false);
    EXPECT_EQ(plain.url, base + "/api/getEvents?from=5");
    EXPECT_TRUE(plain.headers.empty());

    testkit::script_server_version(server, "5.1.0.1");
    testkit::script_login(server, "tok-123");
    api.start_session("admin", "pw");
    EXPECT_EQ(api.session_token(), "tok-123");
    auto request = api._create_request_for_api_entry("ec2/getCamerasEx");
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0],
              (std::pair<std::string, std::string>("Authorization", "Bearer tok-123")));
}

TEST_F(ServerApiTest, LoginSendsAFormAndLogsNeitherPasswordNorToken) {
    testkit::script_server_version(server, "5.1.0.1");
    // The token appears twice, so masking only the "token" member would leave the copy readable in
    // the log.
    server.on("POST", "/rest/v2/login/sessions",
              ScriptedReply::text(R"({"token": "se/cret-TOKEN", "again": "se/cret-TOKEN"})"));
    // The blanks and the ampersand have to be form-encoded, or the password would split into two
    // fields: "p ss&word" becomes "p+ss%26word".
    api.start_session("ad min", "p ss&word");
    EXPECT_EQ(api.session_token(), "se/cret-TOKEN");

    auto login = server.requests().back();
    EXPECT_EQ(login.target, "/rest/v2/login/sessions");
    EXPECT_EQ(login.body, "username=ad+min&password=p+ss%26word");
    EXPECT_EQ(login.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(login.header("Authorization"), std::nullopt);

    std::string text = log.text();
    EXPECT_TRUE(contains(text, "Server supports the session authentication API.\n")) << text;
    EXPECT_TRUE(contains(text, "    with data\n    b'username=ad+min&password=********'\n"))
        << text;
    // The token stands in the reply literally, so it is replaced in place and the spacing of the
    // reply survives.
    EXPECT_TRUE(contains(text, "    b'{\"token\": \"********\", \"again\": \"********\"}'\n"))
        << text;
    // Pieces of the password in plain and in encoded form, and of the token, so that a partly
    // masked value is caught as well.
    for (const char* secret : {"p+ss", "p ss", "%26word", "cret-TOKEN"}) {
        EXPECT_FALSE(contains(text, secret)) << secret << " in\n" << text;
    }
}

TEST_F(ServerApiTest, TokenWrittenWithEscapesIsStillMasked) {
    testkit::script_server_version(server, "5.1.0.1");
    // JSON may escape any character of the token; the log then shows the reply re-written.
    struct Case {
        std::string body;
        std::string shown;
    };
    const Case cases[] = {
        {R"({"token": "\u0041BCsecret"})", R"(b'{"token":"********"}')"},
        {R"({"token": "AB\/Csecret", "copy": ["AB/Csecret"]})",
         R"(b'{"copy":["********"],"token":"********"}')"},
        // A member name is no safer place.
        {R"({"token": "ABCsecret", "\u0041BCsecret": 1})",
         R"(b'{"********":1,"token":"********"}')"},
    };
    for (const auto& c : cases) {
        server.on("POST", "/rest/v2/login/sessions", ScriptedReply::text(c.body));
        api.start_session("admin", "pw");
        // The three tokens share this ending, so the one search after the loop covers the log of
        // all three logins.
        EXPECT_TRUE(api.session_token()->ends_with("Csecret"));
        EXPECT_TRUE(contains(log.text(), "Got HTTP response 200:\n    " + c.shown + "\n"))
            << log.text();
    }
    EXPECT_FALSE(contains(log.text(), "Csecret")) << log.text();
}

TEST_F(ServerApiTest, LoginFailures) {
    testkit::script_server_version(server, "5.2.0.1");
    // The login fails in three ways here: by status, by JSON without a token and by a body that is
    // no JSON. None of them may leave a token in the client.
    server.on("POST", "/rest/v2/login/sessions", ScriptedReply::error(401, "Unauthorized"));
    auto error = testkit::thrown<ServerApiError>([&] { api.start_session("admin", "wrong"); });
    EXPECT_EQ(error->message(),
              "Server failed to execute API request: insufficient VMS user permissions "
              "(HTTP code 401).");
    ASSERT_EQ(error->original_exception().size(), 1u);
    // The HTTP error stays available as the cause, for callers that need more than the message.
    EXPECT_THROW(std::rethrow_exception(error->original_exception()[0]), HttpError);
    EXPECT_EQ(api.session_token(), std::nullopt);

    server.on("POST", "/rest/v2/login/sessions", ScriptedReply::json({{"user", "admin"}}));
    EXPECT_EQ(testkit::thrown<KeyError>([&] { api.start_session("admin", "pw"); })->key(), "token");
    server.on("POST", "/rest/v2/login/sessions", ScriptedReply::text("<html>"));
    EXPECT_THROW(api.start_session("admin", "pw"), nlohmann::json::parse_error);
    EXPECT_EQ(api.session_token(), std::nullopt);
}

// A login answered with a redirect to another place: the form with the password stays here,
// and the failure reaches the caller without it.
TEST_F(ServerApiTest, ALoginRedirectedElsewhereSendsThePasswordNowhere) {
    HttpsTestServer elsewhere({"127.0.0.2", false});
    testkit::script_server_version(server, "5.1.0.1");
    // Status 307 tells a client to repeat the request with the same method and body, so following
    // it would send the form a second time.
    server.on("POST", "/rest/v2/login/sessions",
              ScriptedReply::redirect(elsewhere.url("/rest/v2/login/sessions"), 307,
                                      "Temporary Redirect"));
    auto error =
        testkit::thrown<HttpTransportError>([&] { api.start_session("admin", "s3cret-pw"); });
    // The error names the scheme, host and port that were refused, not the whole address.
    const std::string refused = "'http://127.0.0.2:" + std::to_string(elsewhere.port()) + "'";
    EXPECT_TRUE(contains(error->what(), refused)) << error->what();
    // This server is running and records what it gets, so an empty record shows that no request
    // was made at all.
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(api.session_token(), std::nullopt);
    EXPECT_FALSE(contains(error->what(), "s3cret")) << error->what();
    EXPECT_FALSE(contains(log.text(), "s3cret")) << log.text();
}

// 100,000 nested arrays once crashed the recursive walks over a reply (the login reply's
// masking, dump()), also on the poller's thread.
TEST_F(ServerApiTest, AReplyNestedTooDeepIsAnInvalidReply) {
    // The brackets balance, so the text is well-formed JSON and its depth is the only reason to
    // refuse it.
    const std::string deep_list = std::string(100000, '[') + std::string(100000, ']');
    testkit::script_server_version(server, "5.2.0.1");
    server.on("POST", "/rest/v2/login/sessions",
              ScriptedReply::text("{\"token\": \"tok\", \"x\": " + deep_list + "}"));
    EXPECT_THROW(api.start_session("admin", "pw"), nlohmann::json::parse_error);
    EXPECT_EQ(api.session_token(), std::nullopt);

    // A working login has to come first, because get_events() needs a token.
    server.on("POST", "/rest/v2/login/sessions", ScriptedReply::json({{"token", "tok"}}));
    api.start_session("admin", "pw");
    server.on("GET", "/api/getEvents", ScriptedReply::text(deep_list));
    // The expectation sits inside the thread, since an exception that leaves a thread's function
    // ends the whole process. The lambda refers to api, so the thread is joined before the test
    // returns.
    std::thread poller([&] { EXPECT_THROW(api.get_events(0), nlohmann::json::parse_error); });
    poller.join();
}

TEST_F(ServerApiTest, VersionDecidesThePrefixAndIsAskedOnce) {
    struct Case {
        std::string version;
        std::string prefix;
    };
    // Of these versions only 5.0 gets rest/v1. The older 4.4 gets rest/v2, so the choice is not a
    // plain "older than 5.1".
    const Case cases[] = {
        {"5.0.0.1", "rest/v1"}, {"5.1.0.1", "rest/v2"}, {"5.2.0.1", "rest/v2"},
        {"6.0.0.1", "rest/v2"}, {"4.4.0.1", "rest/v2"},
    };
    for (const auto& c : cases) {
        // The client keeps the first version it learns, so each case needs a fresh server and
        // client.
        HttpsTestServer own;
        testkit::script_server_version(own, c.version);
        ServerApi client("127.0.0.1", own.port());
        EXPECT_EQ(client.server_version().to_string(), c.version);
        EXPECT_EQ(client._rest_api_path_prefix(), c.prefix) << c.version;
        // The version is used twice above but requested once.
        EXPECT_EQ(own.requests().size(), 1u) << c.version;
        EXPECT_EQ(own.requests()[0].header("Authorization"), std::nullopt);
    }
}

TEST_F(ServerApiTest, AFailedVersionRequestStoresNothing) {
    auto version_reply = [](const std::string& version) {
        return ScriptedReply::json({{"reply", {{"version", version}}}});
    };
    // In order: a version with three parts instead of four, none at all, a number instead of a
    // text, cut-off JSON, an error status, and at last a good one.
    server.on("GET", "/api/moduleInformation",
              std::vector<ScriptedReply>{
                  version_reply("5.1.0"), ScriptedReply::json({{"reply", {{"name", "x"}}}}),
                  ScriptedReply::json({{"reply", {{"version", 5}}}}), ScriptedReply::text("{"),
                  ScriptedReply::error(503, "Service Unavailable"), version_reply("5.1.0.7")});
    EXPECT_THROW(api.server_version(), ValueError);
    EXPECT_THROW(api.server_version(), KeyError);
    EXPECT_THROW(api.server_version(), ValueError);
    EXPECT_THROW(api.server_version(), nlohmann::json::parse_error);
    auto error = testkit::thrown<ServerApiError>([&] { api.server_version(); });
    EXPECT_EQ(error->message(),
              "Server failed to execute API request: Server internal error (HTTP code 503).");
    EXPECT_EQ(api.server_version(), (ServerVersion{5, 1, 0, 7}));
    EXPECT_EQ(api.server_version(), (ServerVersion{5, 1, 0, 7}));
    // Seven calls made six requests: each failure was followed by a new request, and the last call
    // was answered from the stored version.
    EXPECT_EQ(server.requests().size(), 6u);
}

TEST_F(ServerApiTest, PingAnswersOrGivesNoValue) {
    server.on("GET", "/api/ping",
              std::vector<ScriptedReply>{ScriptedReply::json({{"error", "0"}}),
                                         ScriptedReply::json({{"error", 0}}, 202, "Accepted"),
                                         ScriptedReply::error(500, "Internal Server Error"),
                                         ScriptedReply::stall()});
    auto first = api.ping();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, 200);
    EXPECT_EQ(first->payload, json({{"error", "0"}}));
    EXPECT_EQ(server.requests()[0].target, "/api/ping");
    EXPECT_EQ(server.requests()[0].header("Authorization"), std::nullopt);
    auto second = api.ping();
    ASSERT_TRUE(second);
    // The status is handed on rather than reduced to success, and the payload is not judged: a
    // numeric error code passes here.
    EXPECT_EQ(second->code, 202);
    EXPECT_EQ(api.ping(), std::nullopt);
    // A short stall limit, so that the test does not wait the fixture's second.
    ServerApi impatient("127.0.0.1", server.port(),
                        {std::chrono::milliseconds(500), std::chrono::milliseconds(100)});
    EXPECT_EQ(impatient.ping(), std::nullopt) << "a reply that does not come in time";

    // Declared outside the block so that the port outlives its server. Once the block ends nothing
    // listens there, and the connection attempt fails.
    int closed_port;
    {
        HttpsTestServer gone;
        closed_port = gone.port();
    }
    EXPECT_EQ(ServerApi("127.0.0.1", closed_port).ping(), std::nullopt);
}

TEST_F(ServerApiTest, PingLetsBrokenRepliesThrough) {
    server.on("GET", "/api/ping",
              std::vector<ScriptedReply>{ScriptedReply::text("", 204, "No Content"),
                                         ScriptedReply::close()});
    // Status 204 is a success, so the empty body goes to the parser and fails there.
    EXPECT_THROW(api.ping(), nlohmann::json::parse_error);
    // A connection closed without a reply throws, while a stalled or refused one gives no value. A
    // caller that polls with ping() has to expect both outcomes.
    EXPECT_THROW(api.ping(), HttpTransportError);
}

}  // namespace
}  // namespace quarvel
