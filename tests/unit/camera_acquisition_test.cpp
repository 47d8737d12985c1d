/*
 * Exercises the two ways of obtaining test cameras, waiting until the server has discovered them
 * or registering them one by one, and the enabling of recording that follows both. The server
 * answers from scripted replies and records its requests, from which the helpers work out what was
 * asked and in what order. Most tests go through _obtain_cameras with configurations parsed from
 * small files; one calls the discovery wait directly to set its timings. Failures are expected as
 * a FennickError that carries the original error.
 */
#include "quarvel/loadtest/camera_acquisition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quarvel/config/option_catalogue.h"
#include "quarvel/core/errors.h"
#include "support/lib/captured_log.h"
#include "support/lib/fake_box_connection.h"
#include "support/lib/fake_clock.h"
#include "support/lib/fake_server_routes.h"
#include "support/lib/https_test_server.h"
#include "support/test_support.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::HttpsTestServer;
using testkit::RecordedRequest;
using testkit::ScriptedReply;

// The ids are in braces, as in "{cam-1}", while the tests expect "cam-1", so the braces must be
// removed on the way. Odd cameras are Online and even ones Recording, and both states have to
// count as live.
json live_cameras(int count) {
    json cameras = json::array();
    for (int i = 1; i <= count; ++i) {
        cameras.push_back({{"id", "{cam-" + std::to_string(i) + "}"},
                           {"name", "FennickLive"},
                           {"mac", virtual_camera_mac(i)},
                           {"status", i % 2 ? "Online" : "Recording"}});
    }
    return cameras;
}

class CameraAcquisitionTest : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::sign_in(server, api);
        box.local_ip = "10.0.0.7";
        // Enabling recording succeeds unless a test scripts another reply for this path.
        server.on("POST", "/ec2/saveCameraUserAttributes", ScriptedReply::json(json::object()));
    }
    void TearDown() override { tool.terminate(); }

    // Options missing from the text take their defaults, such as the timeout of 180 s that the
    // first test finds in the log.
    ConfigParser ini(const std::string& text) {
        return ConfigParser(dir.write("quarvel.ini", text).string(), ini_definition());
    }
    ConfigParser conf() {
        return ConfigParser(dir.write("quarvel.conf",
                                      "boxHostnameOrIp = box\nvmsUser = u\n"
                                      "vmsPassword = p\n")
                                .string(),
                            conf_definition());
    }

    // "/ec2/saveCamera" answers with the ids reg-1, reg-2, ...
    void script_registration() {
        server.on("POST", "/ec2/saveCamera", [this](const RecordedRequest&) {
            return ScriptedReply::json({{"id", "{reg-" + std::to_string(++registered) + "}"}});
        });
    }

    // The requests for the path, with or without a query.
    std::vector<RecordedRequest> requests_to(const std::string& path) const {
        std::vector<RecordedRequest> found;
        for (auto& request : server.requests()) {
            // A bare prefix check would be too wide: "/ec2/saveCamera" is also the beginning of
            // "/ec2/saveCameraUserAttributes".
            if (request.target == path || request.target.starts_with(path + "?")) {
                found.push_back(request);
            }
        }
        return found;
    }
    // The ids of the cameras whose recording was enabled, in order.
    std::vector<std::string> recorded_camera_ids() const {
        std::vector<std::string> ids;
        // Goes by the requests sent, so a camera whose request the server answered with an error
        // is listed as well.
        for (auto& request : requests_to("/ec2/saveCameraUserAttributes")) {
            auto body = request.json_body();
            EXPECT_EQ(body["scheduleEnabled"], true);
            ids.push_back(body["cameraId"]);
        }
        return ids;
    }

    // Waits on the real clock, because the child is a real process that the FakeClock does not
    // drive. A failed ASSERT here leaves only this helper; the calling test goes on.
    static void wait_for_exit(ChildProcess& child) {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!child.poll() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(child.poll().has_value());
    }

    // The discovery's polls and steady window pass on it; the server and the tool run for real.
    FakeClock clock;
    testkit::ScratchDir dir;
    testkit::CapturedLog log;
    HttpsTestServer server;
    ServerApi api{"127.0.0.1", server.port()};
    testkit::FakeBoxConnection box;
    // Stays up long enough for the discovery to find the tool running; TearDown ends it early.
    ChildProcess tool = ChildProcess::start({"/bin/sleep", "30"});
    // Atomic because the reply handler that raises it need not run on the test's thread.
    std::atomic<int> registered{0};
};

TEST_F(CameraAcquisitionTest, DiscoveredCamerasBeyondTheCountAreAllRecorded) {
    server.on("GET", "/ec2/getCamerasEx", ScriptedReply::json(live_cameras(5)));
    // Asks for four cameras while the server lists five; the surplus one is returned and recorded
    // too.
    auto cameras = _obtain_cameras(4, api, box, tool, ini("testStreamFpsHigh = 12\n"), conf());

    ASSERT_EQ(cameras.size(), 5u);
    EXPECT_EQ(cameras[4].id, "cam-5");
    EXPECT_EQ(
        requests_to("/ec2/saveCameraUserAttributes")[0].json_body()["scheduleTasks"][0]["fps"], 12);
    EXPECT_EQ(recorded_camera_ids(),
              (std::vector<std::string>{"cam-1", "cam-2", "cam-3", "cam-4", "cam-5"}));
    // Listed steadily for three seconds, with polls a second apart.
    EXPECT_GE(requests_to("/ec2/getCamerasEx").size(), 4u);
    EXPECT_GE(clock.elapsed(), 3s);
    auto text = log.text();
    for (const std::string line : {
             "[report]     Waiting for virtual camera discovery and going live (timeout is 180 "
             "s)...\n",
             "[report]     All virtual cameras discovered and went live.\n",
             "[report]     Recording on camera cam-5 enabled.\n",
             "[report]     Recording enabled on all virtual cameras.\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

TEST_F(CameraAcquisitionTest, ZeroTimeoutFailsWithoutAsking) {
    auto error = testkit::thrown<FennickError>([&] {
        // With a timeout of zero the time is up before the first poll, so the server gets no
        // discovery request at all.
        _obtain_cameras(1, api, box, tool, ini("cameraDiscoveryTimeoutSeconds = 0\n"), conf());
    });
    EXPECT_EQ(error->message(), "Not all virtual cameras were discovered or went live.");
    EXPECT_EQ(testkit::cause_text(*error), "Timeout expired.");
    EXPECT_TRUE(requests_to("/ec2/getCamerasEx").empty());
    EXPECT_NE(log.text().find("(timeout is 0 s)..."), std::string::npos);
}

TEST_F(CameraAcquisitionTest, DiscoveryFailuresAreWrapped) {
    // One camera is listed where two are wanted, so the discovery cannot succeed before it notices
    // that the tool has ended.
    server.on("GET", "/ec2/getCamerasEx", ScriptedReply::json(live_cameras(1)));
    {
        SCOPED_TRACE("the tool ended");
        auto ended_tool = ChildProcess::start({"/bin/sh", "-c", "exit 3"});
        // The exit must have happened before the call, so that the discovery is sure to meet an
        // ended tool and report its code 3.
        wait_for_exit(ended_tool);
        auto error = testkit::thrown<FennickError>(
            [&] { _obtain_cameras(2, api, box, ended_tool, ini(""), conf()); });
        EXPECT_EQ(error->message(), "Not all virtual cameras were discovered or went live.");
        EXPECT_EQ(testkit::cause_text(*error),
                  "Virtual camera (fennick) process exited unexpectedly with code 3");
    }
    {
        SCOPED_TRACE("the server failed");
        server.on("GET", "/ec2/getCamerasEx", ScriptedReply::error(500, "Internal Server Error"));
        auto error = testkit::thrown<FennickError>(
            [&] { _obtain_cameras(2, api, box, tool, ini(""), conf()); });
        EXPECT_EQ(error->message(), "Not all virtual cameras were discovered or went live.");
        // ASSERT, because the next line reads the first element, which must exist.
        ASSERT_EQ(error->original_exception().size(), 1u);
        EXPECT_THROW(std::rethrow_exception(error->original_exception()[0]), ServerApiError);
    }
    EXPECT_TRUE(requests_to("/ec2/saveCameraUserAttributes").empty());
}

TEST_F(CameraAcquisitionTest, CamerasDroppingOutRestartTheSteadyWindow) {
    // Poll 0 sees both cameras, poll 1 (which takes longer than the window) only one, every
    // later poll both. Had the drop not restarted the window, poll 2 would end the wait.
    std::atomic<int> polls{0};
    server.on("GET", "/ec2/getCamerasEx", [&](const RecordedRequest&) {
        int poll = polls++;
        if (poll == 1) {
            // Moves the clock past the three-second window while the poll is being answered, so
            // that time alone would satisfy a window counted from poll 0.
            clock.advance(4s);
            return ScriptedReply::json(live_cameras(1));
        }
        return ScriptedReply::json(live_cameras(2));
    });
    auto cameras = wait_test_cameras_discovered(api, tool, 2, 180, 3, 1);
    EXPECT_EQ(cameras.size(), 2u);
    // Ending at poll 2 would make three polls, so a fourth shows that the window was started
    // again.
    EXPECT_GE(polls.load(), 4);
}

TEST_F(CameraAcquisitionTest, RegistrationTellsTheServerTheHostAddressTheBoxSees) {
    script_registration();
    // The tool has ended, which this mode does not watch.
    auto ended_tool = ChildProcess::start({"/bin/sh", "-c", "exit 3"});
    wait_for_exit(ended_tool);
    auto cameras = _obtain_cameras(
        2, api, box, ended_tool,
        ini("addCamerasManually = true\nfennickLocalInterface = 192.168.9.9\n"), conf());

    ASSERT_EQ(cameras.size(), 2u);
    auto registrations = requests_to("/ec2/saveCamera");
    ASSERT_EQ(registrations.size(), 2u);
    EXPECT_EQ(registrations[1].json_body()["url"], "tcp://10.0.0.7:4985/92-61-00-00-00-02");
    EXPECT_EQ(recorded_camera_ids(), (std::vector<std::string>{"reg-1", "reg-2"}));
    EXPECT_TRUE(requests_to("/ec2/getCamerasEx").empty());
}

TEST_F(CameraAcquisitionTest, ControlCharactersOfACameraIdAreShownEscaped) {
    // The id holds ESC, BEL and the control character U+009B, which takes two bytes in UTF-8 but
    // is shown as the single escape \x9b. The literal is split before "2J" because the 2 would
    // otherwise be read as part of the hex escape.
    server.on("POST", "/ec2/saveCamera",
              ScriptedReply::json({{"id",
                                    "{reg-\x1b]0;owned\x07\x1b[31m\xc2\x9b"
                                    "2J}"}}));
    ::testing::internal::CaptureStdout();
    auto cameras = _obtain_cameras(1, api, box, tool, ini("addCamerasManually = true\n"), conf());
    // Ends the capture before the first ASSERT, which could otherwise leave the test with stdout
    // still captured.
    const std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(cameras.size(), 1u);
    const std::string line =
        "    Recording on camera reg-\\x1b]0;owned\\x07\\x1b[31m\\x9b2J enabled.";
    // The newline in front makes sure that the console line starts without the "[report] " prefix
    // it has in the log.
    EXPECT_NE(console.find("\n" + line + "\n"), std::string::npos) << console;
    EXPECT_NE(log.text().find("[report] " + line + "\n"), std::string::npos) << log.text();
}

TEST_F(CameraAcquisitionTest, RecordingFailureIsWrappedAndEarlierCamerasStayRecorded) {
    script_registration();
    // The replies are used in order: the first camera succeeds and the second fails.
    server.on("POST", "/ec2/saveCameraUserAttributes",
              std::vector<ScriptedReply>{ScriptedReply::json(json::object()),
                                         ScriptedReply::error(500, "Internal Server Error")});
    auto error = testkit::thrown<FennickError>(
        [&] { _obtain_cameras(3, api, box, tool, ini("addCamerasManually = true\n"), conf()); });
    EXPECT_EQ(error->message(), "Can't enable recording on virtual cameras.");
    ASSERT_EQ(error->original_exception().size(), 1u);
    EXPECT_THROW(std::rethrow_exception(error->original_exception()[0]), ServerApiError);
    // reg-2 appears because its request was sent, though it failed. reg-3 is absent, so the first
    // failure ends the loop and nothing is undone for reg-1.
    EXPECT_EQ(recorded_camera_ids(), (std::vector<std::string>{"reg-1", "reg-2"}));
    auto text = log.text();
    EXPECT_NE(text.find("Recording on camera reg-1 enabled."), std::string::npos);
    EXPECT_EQ(text.find("Recording on camera reg-2 enabled."), std::string::npos);
}

}  // namespace
}  // namespace quarvel
