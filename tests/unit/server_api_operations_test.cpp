/*
 * Runs the server client's logged-in operations against a local HTTPS server that plays scripted
 * replies, then checks the parsed result, the requests that arrived and, in places, the log. The
 * fixture signs in before each test, so the client has a token and the server's record opens with
 * the login's own requests. A route given a list of replies plays them one per request, so the
 * calls in a test have to follow the order of its list. Depending on the operation, a bad reply
 * ends in an exception or in an empty optional, and the tests pin down which.
 */
#include <gtest/gtest.h>

#include "quarvel/api/server_api.h"
#include "quarvel/core/error_report.h"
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

// A logged-in client of a 5.1 server.
class ServerApiOperationsTest : public ::testing::Test {
protected:
    void SetUp() override { testkit::sign_in(server, api); }

    // The requests after the login, all of which must carry the token.
    std::vector<testkit::RecordedRequest> operation_requests() const {
        auto all = server.requests();
        // The sign-in in SetUp accounts for the first two requests. The range is only valid once
        // both are recorded.
        std::vector<testkit::RecordedRequest> after(all.begin() + 2, all.end());
        for (const auto& request : after) {
            EXPECT_EQ(request.header("Authorization"), "Bearer tok") << request.target;
        }
        return after;
    }

    // Returns a copy of the error the operation throws, so that a test can look at its message and
    // stored causes. If nothing is thrown, the test is marked as failed and an error with an empty
    // message keeps the caller's comparison going. Exceptions of other types are not caught here.
    template <typename Operation>
    ServerApiError api_error(Operation operation) {
        try {
            operation();
        } catch (const ServerApiError& error) {
            return error;
        }
        ADD_FAILURE() << "no ServerApiError";
        return ServerApiError("");
    }

    // The order of these members matters: the log is capturing before the client exists, and the
    // server has its port before the client reads it. Destruction runs the other way round.
    testkit::CapturedLog log;
    HttpsTestServer server;
    ServerApi api{"127.0.0.1", server.port()};
};

json camera(const std::string& id, const std::string& mac, const std::string& status) {
    return {{"id", id}, {"name", "cam " + id}, {"mac", mac}, {"status", status}};
}

// A mac that begins with 92-61 marks a virtual camera, even the short "92-6100", so only {b2}
// drops out of the five.
TEST_F(ServerApiOperationsTest, VirtualCamerasAreTakenFromTheCameraList) {
    server.on("GET", "/ec2/getCamerasEx",
              ScriptedReply::json({camera("{a1}", "92-61-00-00-00-01", "Offline"),
                                   camera("{b2}", "00-11-22-33-44-55", "Online"),
                                   camera("[c3]", "92-61-00-00-00-02", "Recording"),
                                   camera("{d4}", "92-61-00-00-00-03", "Online"),
                                   camera("e", "92-6100", "Unauthorized")}));
    auto all = api.get_test_cameras_all();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].id, "a1");
    EXPECT_EQ(all[0].name, "cam {a1}");
    EXPECT_EQ(all[0].mac, "92-61-00-00-00-01");
    EXPECT_EQ(all[0].api, &api);
    EXPECT_EQ(all[1].id, "c3");
    EXPECT_EQ(all[2].id, "d4");
    // The id loses its first and last character whatever they are: "[c3]" gives "c3", and the
    // single "e" gives an empty id instead of a failure.
    EXPECT_EQ(all[3].id, "");

    // Online and Recording count as live; the Offline and Unauthorized cameras are left out, which
    // leaves two of the four.
    auto live = api.get_test_cameras();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].mac, "92-61-00-00-00-02");
    EXPECT_EQ(live[1].mac, "92-61-00-00-00-03");
    // One request per call: the camera list is asked for again, not remembered.
    EXPECT_EQ(operation_requests().size(), 2u);
}

TEST_F(ServerApiOperationsTest, CameraListsOfTheWrongShapeFail) {
    server.on("GET", "/ec2/getCamerasEx",
              std::vector<ScriptedReply>{
                  ScriptedReply::json({{"id", "{a}"}, {"mac", "92-61-00-00-00-01"}}),
                  ScriptedReply::json({{{"id", "{a}"}, {"mac", "92-61-00-00-00-01"}}}),
                  ScriptedReply::json({{{"id", "{a}"}, {"status", "Online"}}}),
                  ScriptedReply::text("[{\"id\": ")});
    EXPECT_THROW(api.get_test_cameras_all(), ValueError);
    // The live list filters on the status, so an entry without one is an error that names the key,
    // not a camera taken as offline.
    EXPECT_EQ(testkit::thrown<KeyError>([&] { api.get_test_cameras(); })->key(), "status");
    EXPECT_EQ(testkit::thrown<KeyError>([&] { api.get_test_cameras_all(); })->key(), "mac");
    EXPECT_THROW(api.get_test_cameras_all(), nlohmann::json::parse_error);
}

TEST_F(ServerApiOperationsTest, StorageStatusList) {
    const std::string target = "/rest/v2/servers/this/storages/*/status";
    // One free space is a text and the other a number. The list comes back exactly as sent;
    // converting sizes is left to the code that uses it.
    json storages = {{{"url", "/data"}, {"serverId", "{abc}"}, {"freeSpace", "100"}},
                     {{"url", "/mnt"}, {"serverId", "{abc}"}, {"freeSpace", 5}}};
    server.on("GET", target,
              std::vector<ScriptedReply>{ScriptedReply::json(storages),
                                         ScriptedReply::json({{"serverId", "{abc}"}}),
                                         ScriptedReply::text("[{\"serverId\": \"{x}\"}, {}]"),
                                         ScriptedReply::error(500, "Internal Server Error")});
    EXPECT_EQ(api.get_storage_spaces(), storages);
    EXPECT_EQ(operation_requests()[0].target, target);
    // An object in place of the list gives no value, while a list with a faulty entry, as in the
    // next reply, throws.
    EXPECT_EQ(api.get_storage_spaces(), std::nullopt);
    EXPECT_EQ(api_error([&] { api.get_storage_spaces(); }).message(),
              "Bad storage status reply: no 'serverId' field for some of the storages. The "
              "server reply is b'[{\"serverId\": \"{x}\"}, {}]'");
    EXPECT_EQ(api_error([&] { api.get_storage_spaces(); }).message(),
              "Server failed to execute API request: Server internal error (HTTP code 500).");
}

// The fixture's server is a 5.1 one, so this test needs a server and a client of its own. Storages
// are scripted under v1 alone, so the empty list can only come from that path.
TEST_F(ServerApiOperationsTest, StoragesOfA50ServerUseTheOldPrefix) {
    HttpsTestServer old_server;
    testkit::script_server_version(old_server, "5.0.0.1");
    testkit::script_login(old_server, "tok", "rest/v1");
    old_server.on("GET", "/rest/v1/servers/this/storages/*/status",
                  ScriptedReply::json(json::array()));
    ServerApi old_api("127.0.0.1", old_server.port());
    // The login asks for the version and takes its path prefix from it, so both routes have to be
    // scripted by now.
    old_api.start_session("admin", "pw");
    EXPECT_EQ(old_api.get_storage_spaces(), json::array());
}

TEST_F(ServerApiOperationsTest, Events) {
    json events = {
        {{"aggregationCount", 2}, {"eventParams", {{"eventType", "storageFailureEvent"}}}}};
    server.on(
        "GET", "/api/getEvents",
        std::vector<ScriptedReply>{ScriptedReply::json({{"error", "0"}, {"reply", events}}),
                                   ScriptedReply::json({{"error", "0"}, {"reply", json::array()}}),
                                   ScriptedReply::json({{"error", "1"}, {"reply", events}}),
                                   ScriptedReply::json({{"error", 0}}),
                                   ScriptedReply::json({{"error", "0"}, {"reply", {{"a", 1}}}})});
    EXPECT_EQ(api.get_events(1700000000123LL), events);
    // The start time goes into the query unchanged. This value needs more than 32 bits, so a
    // narrower integer on the way would show here.
    EXPECT_EQ(operation_requests()[0].target, "/api/getEvents?from=1700000000123");
    EXPECT_EQ(api.get_events(0), json::array());
    // A reported error gives no value, although this reply carries events as well.
    EXPECT_EQ(api.get_events(0), std::nullopt);
    // A missing "reply" member throws here, whereas get_time() gives no value for it.
    EXPECT_THROW(api.get_events(0), KeyError);
    EXPECT_THROW(api.get_events(0), ValueError);
}

TEST_F(ServerApiOperationsTest, ServerTime) {
    // The error code and the time may each be a text or a number, as the first two replies show. A
    // reported error or a missing "reply" gives no value; a time that is no number, or no error
    // code at all, throws.
    server.on("GET", "/api/getTime",
              std::vector<ScriptedReply>{
                  ScriptedReply::json({{"error", "0"}, {"reply", {{"vmsTime", "1700000000123"}}}}),
                  ScriptedReply::json({{"error", 0}, {"reply", {{"vmsTime", 1700000000124LL}}}}),
                  ScriptedReply::json({{"error", "2"}, {"reply", {{"vmsTime", "1"}}}}),
                  ScriptedReply::json({{"error", "0"}}),
                  ScriptedReply::json({{"error", "0"}, {"reply", {{"vmsTime", "soon"}}}}),
                  ScriptedReply::json({{"reply", {{"vmsTime", "1"}}}})});
    EXPECT_EQ(api.get_time(), 1700000000123LL);
    EXPECT_EQ(api.get_time(), 1700000000124LL);
    EXPECT_EQ(api.get_time(), std::nullopt);
    EXPECT_EQ(api.get_time(), std::nullopt);
    EXPECT_THROW(api.get_time(), ValueError);
    EXPECT_THROW(api.get_time(), KeyError);
}

TEST_F(ServerApiOperationsTest, AddCamerasRegistersNumberedMacs) {
    int next_id = 0;
    // A callback rather than a fixed reply, so that each camera gets its own id: {{id-1}},
    // {{id-2}}, {{id-3}}.
    server.on("POST", "/ec2/saveCamera", [&](const testkit::RecordedRequest&) {
        return ScriptedReply::json({{"id", "{{id-" + std::to_string(++next_id) + "}}"}});
    });
    auto cameras = api.add_cameras("10.0.0.5", 3);
    ASSERT_EQ(cameras.size(), 3u);
    // Both pairs of braces go. Dropping one character at each end, as the camera list does, would
    // leave "{id-3}".
    EXPECT_EQ(cameras[2].id, "id-3");
    EXPECT_EQ(cameras[2].name, "FennickLive");
    EXPECT_EQ(cameras[2].mac, "92-61-00-00-00-03");
    EXPECT_EQ(cameras[2].api, &api);

    auto requests = operation_requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // Members in the order sent.
    EXPECT_EQ(
        requests[0].body,
        R"({"status":"Online","mac":"92-61-00-00-00-01","physicalId":"92-61-00-00-00-01",)"
        R"("name":"FennickLive","model":"FennickLive","url":"tcp://10.0.0.5:4985/92-61-00-00-00-01",)"
        R"("typeId":"{f9c03047-72f1-4c04-a929-8538343b6642}"})");
    EXPECT_EQ(requests[1].json_body()["mac"], "92-61-00-00-00-02");
    EXPECT_TRUE(
        contains(log.text(), "Server reply to ec2/saveCamera:\n{\n    \"id\": \"{{id-1}}\"\n}"))
        << log.text();

    // The number becomes upper-case hexadecimal of at least two digits and is not cut to one byte:
    // 255 is FF, 256 makes the last group 100, and 300 = 256 + 2 * 16 + 12 makes it 12C.
    for (auto [number, mac] : {std::pair{1, "92-61-00-00-00-01"},
                               {255, "92-61-00-00-00-FF"},
                               {256, "92-61-00-00-00-100"},
                               {300, "92-61-00-00-00-12C"}}) {
        EXPECT_EQ(virtual_camera_mac(number), mac);
    }
}

TEST_F(ServerApiOperationsTest, AddCamerasStopsAtTheFirstFailure) {
    server.on("POST", "/ec2/saveCamera",
              std::vector<ScriptedReply>{ScriptedReply::json({{"id", "{a}"}}),
                                         ScriptedReply::error(403, "Forbidden"),
                                         ScriptedReply::json({{"id", "{c}"}})});
    EXPECT_EQ(api_error([&] { api.add_cameras("h", 3); }).message(),
              "Server failed to execute API request: insufficient VMS user permissions (HTTP "
              "code 403).");
    // The refused second camera ends the loop, so the third is never sent. No request takes back
    // the first one, which stays registered.
    EXPECT_EQ(operation_requests().size(), 2u);
}

TEST_F(ServerApiOperationsTest, RemoveCameraAndRecording) {
    server.on("POST", "/ec2/removeResource", ScriptedReply::json(json::object()));
    server.on("POST", "/ec2/saveCameraUserAttributes", ScriptedReply::json(json::object()));
    EXPECT_TRUE(api.remove_camera("caf\xc3\xa9-1"));
    // With recording switched off, the task given here is left out of the request; the body
    // expected below has no scheduleTasks member.
    EXPECT_TRUE(
        api.save_camera_user_attributes("c1", false, {{0, 10, 1, 7.5, "RT_Always", "low"}}));
    Camera camera{&api, "c2", "FennickLive", "92-61-00-00-00-02"};
    EXPECT_TRUE(camera.enable_recording(30));

    auto requests = operation_requests();
    ASSERT_EQ(requests.size(), 3u);
    // Non-ASCII characters travel as \u escapes.
    EXPECT_EQ(requests[0].body, R"({"id":"caf\u00e9-1"})");
    EXPECT_EQ(requests[1].body, R"({"cameraId":"c1","scheduleEnabled":false})");
    std::string expected = R"({"cameraId":"c2","scheduleEnabled":true,"scheduleTasks":[)";
    // Recording is scheduled as one task per weekday, 1 to 7, each from second 0 to 86400 = 24 *
    // 3600, the whole day.
    for (int day = 1; day <= 7; ++day) {
        expected += std::string(day > 1 ? "," : "") +
                    R"({"startTime":0,"endTime":86400,"dayOfWeek":)" + std::to_string(day) +
                    R"(,"fps":30,"recordingType":"RT_Always","streamQuality":"normal"})";
    }
    EXPECT_EQ(requests[2].body, expected + "]}");

    server.on("POST", "/ec2/removeResource", ScriptedReply::error(409, "Conflict"));
    auto error = api_error([&] { api.remove_camera("x"); });
    // Status 409 keeps the plain HTTP wording, unlike 403 or 500, and the error stores no cause.
    EXPECT_EQ(error.message(), "HTTP Error 409: Conflict");
    EXPECT_TRUE(error.original_exception().empty());
}

TEST_F(ServerApiOperationsTest, ArchiveStartIsTheEarliestRecordedPeriod) {
    // The periods of two servers are searched together. The smallest start, 1500, is in the second
    // one and is a number among texts, so both the search and the conversion count.
    json reply = {{"error", "0"},
                  {"errorString", ""},
                  {"reply",
                   {{{"periods", {{{"startTimeMs", "2000"}}, {{"startTimeMs", "3000"}}}}},
                    {{"periods", {{{"startTimeMs", 1500}}}}}}}};
    server.on("GET", "/ec2/recordedTimePeriods", ScriptedReply::json(reply));
    EXPECT_EQ(api.get_archive_start_time_ms("{cam-1}"), 1500);
    // The braces of the id travel as they are, without percent-encoding.
    EXPECT_EQ(operation_requests()[0].target, "/ec2/recordedTimePeriods?cameraId={cam-1}");
    EXPECT_TRUE(contains(log.text(), "Archive start time for camera {cam-1}: 1500 ms.\n"));
}

TEST_F(ServerApiOperationsTest, UnusableRecordedPeriodsGiveOneError) {
    auto with = [](json reply) { return ScriptedReply::json(reply); };
    struct Case {
        ScriptedReply reply;
        std::string cause;
    };
    // Each reply stops the parsing at another point. Error code 5 gives the same cause as a text
    // and as a number, and errorString is required even when the code is "0". The last cause is
    // only the beginning of the text, since the JSON library words the rest.
    const Case cases[] = {
        {with({{"error", "0"},
               {"errorString", ""},
               {"reply", {{{"periods", json::array()}}, {{"periods", json::array()}}}}}),
         "No recorded periods returned."},
        {with({{"error", "5"}, {"errorString", "Busy"}}), "API method reported error 5: Busy"},
        {with({{"error", 5}, {"errorString", "Busy"}}), "API method reported error 5: Busy"},
        {with({{"error", "0"}, {"reply", json::array()}}), "Missing key: 'errorString'"},
        {with({{"error", "0"},
               {"errorString", ""},
               {"reply", {{{"periods", {{{"startTimeMs", "x"}}}}}}}}),
         "Invalid value: Not a whole number: 'x'"},
        {with({{"error", "0"}, {"errorString", ""}, {"reply", {{"periods", json::array()}}}}),
         "Invalid value: Expected a JSON list of servers, got object"},
        {ScriptedReply::text("not json"), "Invalid value: "},
    };
    for (const auto& c : cases) {
        server.on("GET", "/ec2/recordedTimePeriods", c.reply);
        auto error = api_error([&] { api.get_archive_start_time_ms("c"); });
        // The message is the same for each case; what went wrong is found only in the stored
        // cause.
        EXPECT_EQ(error.message(),
                  "Unable to request recorded periods from the Server: Invalid response of "
                  "/ec2/recordedTimePeriods.");
        ASSERT_EQ(error.original_exception().size(), 1u);
        ::testing::internal::CaptureStdout();
        // The cause is stored as an exception pointer, so its text is obtained by letting the
        // reporter print it to the captured standard output.
        _do_report_exception(error.original_exception()[0], 0, "");
        std::string shown = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(shown.starts_with("ERROR: " + c.cause)) << shown;
    }
    EXPECT_TRUE(
        contains(log.text(), "Exception while parsing the response of /ec2/recordedTimePeriods:\n"))
        << log.text();
    // A failed HTTP request is not a parsing problem and keeps the general message for its status.
    server.on("GET", "/ec2/recordedTimePeriods", ScriptedReply::error(404, "Not Found"));
    EXPECT_EQ(api_error([&] { api.get_archive_start_time_ms("c"); }).message(),
              "Server failed to execute API request: Server internal error (HTTP code 404).");
}

}  // namespace
}  // namespace quarvel
