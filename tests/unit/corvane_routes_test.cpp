// The server stand-in's API (testbed/corvane) driven through its router, without the network: the
// JSON shapes the benchmark's client reads, authentication, persistence across a restart, the fault
// switches and the recorded periods of the archive.
#include "archive_writer.h"
#include "ids.h"
#include "log.h"
#include "password_hash.h"
#include "router.h"
#include "server_context.h"
#include "server_settings.h"
#include "support/test_support.h"
#include "ts_demuxer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using standin::HttpRequest;
using standin::HttpResponse;

// Runs API requests through the router in-process and checks the status and JSON of the replies.
// The fixture writes settings into a scratch install directory, start builds a ServerContext and a
// Router from them, and call hands requests straight to the router. A test usually calls start,
// stores the result of login in token and then uses authed or authed_json. State that has to
// persist is checked by restart, which rebuilds both objects from the same directories. Fault
// switches are a file that a test can replace while the server objects exist.
constexpr const char* PASSWORD = "pw d&x";

// SetUp only prepares files. Each test calls start itself, so it can still change the settings
// before they are loaded. Router and context are null until then, and call must not be used
// earlier.
class CorvaneRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        standin::set_log_enabled(false);
        // An ofstream does not create directories, so both must exist before the files are
        // written. Each temporary stream below is closed at the end of its statement, so the
        // contents are on disk when start reads them.
        fs::create_directories(install_dir / "etc");
        fs::create_directories(install_dir / "var");
        std::ofstream(install_dir / "etc" / "corvane.conf") << "[General]\nport=7001\n";
        write_settings(0);
    }

    void write_settings(int storage_check_seconds, const std::string& extra = "") {
        // A brace list of pairs becomes a JSON object, and the additional braces around it make an
        // array. Users and storages are therefore lists with one object each.
        const json settings = {
            {"version", "5.1.0.100"},
            {"users", {{{"name", "admin"}, {"passwordHash", standin::hash_password(PASSWORD)}}}},
            {"storages", {{{"url", storage_dir.string()}}}},
            {"storageCheckSeconds", storage_check_seconds},
            {"reservedSpaceBytes", 1000}};
        json merged = settings;
        if (!extra.empty()) {
            // update replaces whole top-level keys. An extra "storages" would take the place of
            // the list above and not be appended to it.
            merged.update(json::parse(extra));
        }
        std::ofstream(install_dir / "etc" / "standin.json") << merged.dump();
    }

    // Writes through a rename, as a test on the box should, so the change is always noticed.
    void set_faults(const std::string& text) {
        const fs::path file = install_dir / "etc" / "standin-faults.json";
        std::ofstream(file.string() + ".new") << text;
        // The stream is already closed here, and the rename swaps the file in one step, so a
        // reader finds either the old text or the new one in full. Each call replaces the complete
        // set of switches; nothing carries over from the call before.
        fs::rename(file.string() + ".new", file);
    }

    // The context comes first because the router and the routes are set up with it. Settings are
    // read here, so a later write_settings has no effect until restart.
    void start() {
        context = std::make_unique<standin::ServerContext>(
            standin::load_server_settings(install_dir), std::chrono::steady_clock::now());
        router = std::make_unique<standin::Router>(*context);
        standin::add_all_routes(*router, *context);
    }

    // Tears down in the reverse order of start, and the old objects are gone before new ones open
    // the same files. Only what is on disk survives, besides the fixture's own members such as
    // token.
    void restart() {
        router.reset();
        context.reset();
        start();
    }

    // Fills in the request as the parser would deliver it, with the query string still part of the
    // target, and returns the router's response object without any socket.
    HttpResponse call(const std::string& method, const std::string& target,
                      const std::string& body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
        HttpRequest request;
        request.method = method;
        request.target = target;
        request.protocol = "HTTP/1.1";
        request.headers = std::move(headers);
        request.body = body;
        return router->handle(request);
    }

    // Uses the token as it is at the time of the call. It is empty until a test assigns the result
    // of login, and it goes stale when the session is deleted.
    HttpResponse authed(const std::string& method, const std::string& target,
                        const std::string& body = "") {
        return call(method, target, body,
                    {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
    }

    json authed_json(const std::string& method, const std::string& target,
                     const std::string& body = "") {
        const HttpResponse response = authed(method, target, body);
        // A wrong status is recorded but does not stop the helper. If the body is then not JSON,
        // parse throws and the test fails at that point.
        EXPECT_EQ(response.status, 200) << target << ": " << response.body;
        return json::parse(response.body);
    }

    // The form body decodes to PASSWORD: "+" becomes a space and "%26" an ampersand, so "pw+d%26x"
    // is "pw d&x". The token is returned, not stored, so the caller has to assign it.
    std::string login() {
        const HttpResponse response =
            call("POST", "/rest/v2/login/sessions", "username=admin&password=pw+d%26x",
                 {{"Content-Type", "application/x-www-form-urlencoded"}});
        EXPECT_EQ(response.status, 200) << response.body;
        return json::parse(response.body).at("token").get<std::string>();
    }

    // The camera the benchmark registers by hand.
    static std::string camera_body(int n) {
        char mac[32];
        // The number becomes the last two hex digits, so 1 gives 92-61-00-00-00-01. The same text
        // serves as physicalId, so equal numbers mean the same camera and different ones a new
        // camera.
        std::snprintf(mac, sizeof mac, "92-61-00-00-00-%02X", n);
        return json{{"status", "Online"},
                    {"mac", mac},
                    {"physicalId", mac},
                    {"name", "FennickLive"},
                    {"model", "FennickLive"},
                    {"url", std::string("tcp://10.0.0.1:4985/") + mac},
                    {"typeId", "{f9c03047-72f1-4c04-a929-8538343b6642}"}}
            .dump();
    }

    static std::string schedule_body(const std::string& camera_id, int day_of_week = 1) {
        json tasks = json::array();
        // One task for each day from day_of_week to 7, so the default of 1 gives seven. Each
        // covers 0 to 86400, the number of seconds in a day.
        for (int day = day_of_week; day <= 7; ++day) {
            tasks.push_back({{"startTime", 0},
                             {"endTime", 86400},
                             {"dayOfWeek", day},
                             {"fps", 30},
                             {"recordingType", "RT_Always"},
                             {"streamQuality", "normal"}});
        }
        return json{{"cameraId", camera_id}, {"scheduleEnabled", true}, {"scheduleTasks", tasks}}
            .dump();
    }

    // Must stay the first member: the two paths below are initialized from it, and it is destroyed
    // last, after the objects that work in its directory.
    quarvel::testkit::ScratchDir scratch;
    fs::path install_dir = scratch.path() / "opt" / "quarvelsim" / "corvane";
    fs::path storage_dir = scratch.path() / "storage";
    // Declared before the router so that the router is destroyed first, the same order as in
    // restart.
    std::unique_ptr<standin::ServerContext> context;
    std::unique_ptr<standin::Router> router;
    std::string token;
};

TEST_F(CorvaneRoutes, PingAndModuleInformationNeedNoLogin) {
    start();
    const HttpResponse ping = call("GET", "/api/ping");
    ASSERT_EQ(ping.status, 200);
    const json payload = json::parse(ping.body);
    EXPECT_EQ(payload.at("error"), "0");  // the text, not the number
    const json info = json::parse(call("GET", "/api/moduleInformation").body);
    // The version is the one write_settings put into standin.json.
    EXPECT_EQ(info.at("reply").at("version"), "5.1.0.100");
    EXPECT_EQ(info.at("reply").at("customization"), "quarvelsim");
}

TEST_F(CorvaneRoutes, LoginGivesABearerTokenThatOutlivesARestart) {
    start();
    // This decodes to "pw d", the beginning of the right password, so a comparison of prefixes
    // would let it in. The request after it has no password at all and counts as malformed, 400,
    // not as denied.
    const HttpResponse wrong =
        call("POST", "/rest/v1/login/sessions", "username=admin&password=pw+d",
             {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(call("POST", "/rest/v2/login/sessions", "username=admin",
                   {{"Content-Type", "application/x-www-form-urlencoded"}})
                  .status,
              400);

    token = login();
    EXPECT_EQ(token.size(), 48u);
    EXPECT_EQ(authed("GET", "/ec2/getCamerasEx").status, 200);
    EXPECT_EQ(call("GET", "/ec2/getCamerasEx").status, 401);
    // One additional character in front makes the token unknown, which is answered like a missing
    // one.
    EXPECT_EQ(call("GET", "/ec2/getCamerasEx", "", {{"Authorization", "Bearer x" + token}}).status,
              401);
    // Basic authentication with the same credentials ("admin:pw d&x").
    EXPECT_EQ(call("GET", "/api/getTime", "", {{"Authorization", "Basic YWRtaW46cHcgZCZ4"}}).status,
              200);

    // The token was issued before the restart, so the next request passes only if the session was
    // read back from disk.
    restart();
    EXPECT_EQ(authed("GET", "/ec2/getCamerasEx").status, 200);
    // The session file keeps digests only.
    const std::string sessions = quarvel::testkit::read_file(install_dir / "var" / "sessions.json");
    EXPECT_EQ(sessions.find(token), std::string::npos);

    // The session to end is named in the path, and no Authorization header is sent. The same token
    // must be refused right after.
    EXPECT_EQ(call("DELETE", "/rest/v2/login/sessions/" + token).status, 204);
    EXPECT_EQ(authed("GET", "/ec2/getCamerasEx").status, 401);
}

TEST_F(CorvaneRoutes, StoragesAreBeingCheckedFirstThenReportRealSpace) {
    // Replaces the 0 from SetUp before start reads it. With an hour to go, the storage is still
    // being checked when the request comes, so the test needs no sleep.
    write_settings(3600);
    start();
    token = login();
    const json checking = authed_json("GET", "/rest/v2/servers/this/storages/*/status");
    ASSERT_EQ(checking.size(), 1u);
    EXPECT_EQ(checking[0].at("storageStatus"), "beingChecked");

    // With 0 seconds the check is over by the time of the first request after the restart.
    write_settings(0);
    restart();
    const json storages = authed_json("GET", "/rest/v1/servers/this/storages/*/status");
    ASSERT_EQ(storages.size(), 1u);
    const json& s = storages[0];
    EXPECT_EQ(s.at("url"), storage_dir.string());
    EXPECT_EQ(s.at("storageStatus"), "none");
    EXPECT_EQ(s.at("serverId"), context->server_id);
    EXPECT_EQ(s.at("storageId"), checking[0].at("storageId"));  // kept across the restart
    EXPECT_NE(standin::strip_braces(s.at("storageId").get<std::string>()),
              "00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(s.at("isUsedForWriting").get<bool>());
    EXPECT_GT(s.at("totalSpace").get<std::int64_t>(), 0);
    // A full disk may have 0 bytes free, while its total size has to be positive.
    EXPECT_GE(s.at("freeSpace").get<std::int64_t>(), 0);
    EXPECT_EQ(s.at("reservedSpace").get<std::int64_t>(), 1000);
    // The archive database that clearing removes with "{serverId}*.zvdb".
    EXPECT_TRUE(
        fs::exists(storage_dir / (standin::strip_braces(context->server_id) + "_media.zvdb")));
}

TEST_F(CorvaneRoutes, StorageFaultSwitches) {
    start();
    token = login();
    set_faults(R"({"storagesNeverInitialized": true})");
    // The switch is set before the server objects are built again, so the storage starts out under
    // it. With a check time of 0 it would otherwise report "none".
    restart();
    EXPECT_EQ(authed_json("GET", "/rest/v2/servers/this/storages/*/status")[0].at("storageStatus"),
              "beingChecked");
    // Replacing the file also drops storagesNeverInitialized, and the change shows in the next
    // reply without a restart.
    set_faults(R"({"storageIntegersAsText": true})");
    const json s = authed_json("GET", "/rest/v2/servers/this/storages/*/status")[0];
    EXPECT_EQ(s.at("storageStatus"), "none");
    EXPECT_TRUE(s.at("freeSpace").is_string());
    EXPECT_EQ(s.at("reservedSpace"), "1000");
}

TEST_F(CorvaneRoutes, CameraRegistryKeepsCamerasAndSchedules) {
    start();
    token = login();
    const json saved = authed_json("POST", "/ec2/saveCamera", camera_body(1));
    const std::string id = saved.at("id");
    // Makes sure there is something between the braces, and that front and back below are not
    // called on an empty string.
    ASSERT_GE(id.size(), 3u);
    EXPECT_EQ(id.front(), '{');
    EXPECT_EQ(id.back(), '}');
    // Saving the same physical id again updates that camera.
    EXPECT_EQ(authed_json("POST", "/ec2/saveCamera", camera_body(1)).at("id"), id);
    authed_json("POST", "/ec2/saveCamera", camera_body(2));

    const std::string bare_id = standin::strip_braces(id);
    // Only the first camera gets a schedule, and it is addressed without braces. That is why the
    // list below shows it as "Recording" while the second stays "Online".
    authed_json("POST", "/ec2/saveCameraUserAttributes", schedule_body(bare_id));
    restart();
    const json cameras = authed_json("GET", "/ec2/getCamerasEx");
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].at("mac"), "92-61-00-00-00-01");
    EXPECT_EQ(cameras[0].at("name"), "FennickLive");
    EXPECT_EQ(cameras[0].at("status"), "Recording");
    EXPECT_EQ(cameras[1].at("status"), "Online");
    ASSERT_EQ(cameras[0].at("scheduleTasks").size(), 7u);
    // Tasks keep the order in which they were sent, days 1 to 7, so index 6 is day 7.
    EXPECT_EQ(cameras[0].at("scheduleTasks")[6].at("dayOfWeek"), 7);
    EXPECT_EQ(cameras[0].at("scheduleTasks")[6].at("fps"), 30);

    EXPECT_EQ(authed("POST", "/ec2/removeResource", json{{"id", bare_id}}.dump()).status, 200);
    // Removing the same camera twice is not silently accepted; the second call finds nothing.
    EXPECT_EQ(authed("POST", "/ec2/removeResource", json{{"id", bare_id}}.dump()).status, 404);
    EXPECT_EQ(authed_json("GET", "/ec2/getCamerasEx").size(), 1u);
}

TEST_F(CorvaneRoutes, RefusesMalformedCameraRequests) {
    start();
    token = login();
    const std::string other = standin::strip_braces(
        authed_json("POST", "/ec2/saveCamera", camera_body(1)).at("id").get<std::string>());
    // Both bodies are valid and name an existing camera except for one changed field, so that
    // field must be the cause of the 400. Day 8 lies outside 1 to 7, and "30" is text where a
    // number is required.
    json bad_day = json::parse(schedule_body(other));
    bad_day["scheduleTasks"][0]["dayOfWeek"] = 8;
    json text_fps = json::parse(schedule_body(other));
    text_fps["scheduleTasks"][0]["fps"] = "30";
    // An unknown camera in a well-formed schedule is 404, while a schedule without any cameraId is
    // 400.
    const struct {
        const char* target;
        std::string body;
        int status;
    } cases[] = {
        {"/ec2/saveCamera", "{not json", 400},
        {"/ec2/saveCamera", "[]", 400},
        {"/ec2/saveCamera", R"({"name": "no physical id"})", 400},
        {"/ec2/saveCamera", R"({"physicalId": 5})", 400},
        {"/ec2/saveCamera", R"({"physicalId": "x", "status": "Broken"})", 400},
        {"/ec2/removeResource", R"({"id": 5})", 400},
        {"/ec2/saveCameraUserAttributes", bad_day.dump(), 400},
        {"/ec2/saveCameraUserAttributes", text_fps.dump(), 400},
        {"/ec2/saveCameraUserAttributes", schedule_body("no-such-camera"), 404},
        {"/ec2/saveCameraUserAttributes", R"({"scheduleEnabled": true})", 400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(authed("POST", c.target, c.body).status, c.status) << c.target << " " << c.body;
    }
    // The first two lack or garble a query parameter. Then come an unknown path, a known path with
    // the wrong method, and "%zz", which is not a valid percent escape.
    EXPECT_EQ(authed("GET", "/ec2/recordedTimePeriods").status, 400);
    EXPECT_EQ(authed("GET", "/api/getEvents?from=yesterday").status, 400);
    EXPECT_EQ(authed("GET", "/api/nothing").status, 404);
    EXPECT_EQ(authed("POST", "/api/ping").status, 405);
    EXPECT_EQ(authed("GET", "/api/ping%zz").status, 400);
    // Nothing of the refused requests was stored.
    EXPECT_EQ(authed_json("GET", "/ec2/getCamerasEx").size(), 1u);
}

TEST_F(CorvaneRoutes, RecordingWritesChunksThatBecomeRecordedPeriods) {
    start();
    token = login();
    const std::string id = standin::strip_braces(
        authed_json("POST", "/ec2/saveCamera", camera_body(1)).at("id").get<std::string>());
    const std::string periods_url = "/ec2/recordedTimePeriods?cameraId=" + id;
    json reply = authed_json("GET", periods_url);
    EXPECT_EQ(reply.at("error"), "0");
    // A camera without recordings still has its entry in the reply, with an empty list of periods.
    EXPECT_TRUE(reply.at("reply")[0].at("periods").empty());

    authed_json("POST", "/ec2/saveCameraUserAttributes", schedule_body(id));
    context->advance();
    // Frames of a real stream, as the camera's puller hands them over.
    std::vector<standin::AccessUnit> units;
    // The named parameter is an lvalue, so push_back copies the unit and the vector owns its
    // frames independently of the demuxer.
    standin::TsDemuxer demuxer([&](standin::AccessUnit&& unit) { units.push_back(unit); });
    demuxer.feed(quarvel::testkit::read_file(std::string(QUARVEL_SOURCE_DIR) +
                                             "/tests/support/media/testsrc_64x48_25f_gop10.ts"));
    // Tells the demuxer that no more input follows; the units are read only after this.
    demuxer.finish();
    const std::int64_t start_ms = standin::now_ms();
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Frames are stamped 40 ms apart from start_ms, so a 25th one would be at start_ms + 960,
        // before the tick at start_ms + 1000. Dereferencing the result of find relies on the
        // camera saved above. The units are moved out and must not be used afterwards.
        context->archive.add(*context->cameras.find(id), standin::StreamKind::primary,
                             std::move(units[i]), start_ms + static_cast<std::int64_t>(i) * 40);
    }
    context->archive.tick(start_ms + 1000);

    reply = authed_json("GET", periods_url);
    EXPECT_EQ(reply.at("reply")[0].at("guid"), context->server_id);
    const json periods = reply.at("reply")[0].at("periods");
    // Frames that follow each other this closely form a single period, not one for each frame.
    ASSERT_EQ(periods.size(), 1u);
    EXPECT_EQ(periods[0].at("startTimeMs"), std::to_string(start_ms));
    // Recording has not been stopped, so the expected duration is the text "-1" and not the time
    // covered so far. Both times are text, not numbers.
    EXPECT_EQ(periods[0].at("durationMs"), "-1");

    // Deleting the archive as the benchmark does deletes the recordings.
    const std::string sid = standin::strip_braces(context->server_id);
    // The files vanish without the server being told and without a restart, so the next reply has
    // to reflect what is on disk and not a remembered list.
    fs::remove_all(storage_dir / sid);
    fs::remove(storage_dir / (sid + "_media.zvdb"));
    EXPECT_TRUE(authed_json("GET", periods_url).at("reply")[0].at("periods").empty());
}

TEST_F(CorvaneRoutes, ReplyFaultSwitchesChangeOneEndpoint) {
    start();
    token = login();
    // Switches name an endpoint without the leading slash. The forced 204 for the ping must also
    // empty its body, even though pingErrorAsNumber is set at the same time.
    set_faults(R"({"replyStatus": {"api/getTime": 500, "api/ping": 204},
                   "version": "4.4.0.1", "pingErrorAsNumber": true})");
    EXPECT_EQ(authed("GET", "/api/getTime").status, 500);
    const HttpResponse ping = call("GET", "/api/ping");
    EXPECT_EQ(ping.status, 204);
    EXPECT_TRUE(ping.body.empty());
    EXPECT_EQ(json::parse(call("GET", "/api/moduleInformation").body).at("reply").at("version"),
              "4.4.0.1");

    // pingErrorAsNumber is repeated because the new file replaces the old one. The 500 for
    // api/getTime is gone with it, which the 200 below confirms.
    set_faults(R"({"pingErrorAsNumber": true, "replyStatus": {"ec2/getCamerasEx": 401}})");
    // JSON comparison distinguishes the number 0 from the text "0", so this would fail on the
    // normal reply.
    EXPECT_EQ(json::parse(call("GET", "/api/ping").body).at("error"), 0);
    EXPECT_EQ(authed("GET", "/ec2/getCamerasEx").status, 401);
    EXPECT_EQ(authed("GET", "/api/getTime").status, 200);

    // A half-written file keeps the switches that were in force.
    set_faults(R"({"pingErrorAsNumber": tr)");
    EXPECT_EQ(json::parse(call("GET", "/api/ping").body).at("error"), 0);
    // An empty file, unlike a broken one, clears all switches, and the error is text again.
    set_faults("");
    EXPECT_EQ(json::parse(call("GET", "/api/ping").body).at("error"), "0");

    set_faults(R"({"stallReplies": ["api/getEvents"]})");
    // A stalled reply is only marked as such in the response, so the test does not hang. The query
    // string does not keep the switch from matching.
    EXPECT_TRUE(authed("GET", "/api/getEvents?from=0").stall);
    EXPECT_FALSE(authed("GET", "/api/getTime").stall);
}

TEST_F(CorvaneRoutes, EventsAndClock) {
    start();
    token = login();
    const std::int64_t before = standin::now_ms();
    set_faults(R"({"storageFailureEvents": 3, "clockOffsetMs": 60000})");
    const json events = authed_json("GET", "/api/getEvents?from=" + std::to_string(before));
    EXPECT_EQ(events.at("error"), "0");
    ASSERT_EQ(events.at("reply").size(), 1u);
    // Three failures are reported as one event with a count of 3, not as three events.
    EXPECT_EQ(events["reply"][0].at("aggregationCount"), 3);
    EXPECT_EQ(events["reply"][0].at("eventParams").at("eventType"), "storageFailureEvent");
    // The start event is older than `before`; from=0 lists it too.
    EXPECT_EQ(authed_json("GET", "/api/getEvents?from=0").at("reply").size(), 2u);

    const json time = authed_json("GET", "/api/getTime");
    const std::int64_t vms_time = std::stoll(time.at("reply").at("vmsTime").get<std::string>());
    // The clock runs 60 s ahead. The lower bound uses a time taken before the request and the
    // upper one a time taken after it plus 1 s of slack, so a slow machine cannot break the check.
    EXPECT_GE(vms_time, before + 60000);
    EXPECT_LT(vms_time, standin::now_ms() + 61000);
}

}  // namespace
