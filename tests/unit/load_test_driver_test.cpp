// Whole runs of the load tests against a fake box, a fake server and stand-ins for both tools.
#include "quarvel/loadtest/load_test_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>

#include "quarvel/config/config_loading.h"
#include "quarvel/config/option_catalogue.h"
#include "quarvel/core/error_report.h"
#include "quarvel/core/errors.h"
#include "quarvel/loadtest/box_poller.h"
#include "support/lib/captured_log.h"
#include "support/lib/fake_box_connection.h"
#include "support/lib/fake_server_routes.h"
#include "support/lib/https_test_server.h"
#include "support/test_support.h"

namespace quarvel {
namespace {

using testkit::contains;

using testkit::HttpsTestServer;
using testkit::ScriptedReply;

// 500 MiB available: room for 12 cameras of 40 MiB.
const std::string MEMINFO =
    "MemTotal:        1016232 kB\n"
    "MemFree:          204800 kB\n"
    "MemAvailable:     512000 kB\n";

// A 2-CPU box whose clock advances 10 s per reading at 25 % CPU usage.
class SimulatedBox : public testkit::FakeBoxConnection {
public:
    SimulatedBox() {
        set_addresses("10.0.0.2", "10.0.0.1");
        on("id -u", {0, "1000\n"});
        on("ip a | grep -wF 10.0.0.2",
           {0, "    inet 10.0.0.2/24 brd 10.0.0.255 scope global eth0\n"});
        on("test -d /sys/class/net/eth0", {0, ""});
        on("cat /sys/class/net/eth0/speed", {0, "1000\n"});
        // The replies above are registered first, so that the commands behind the connection info
        // find their answers; the later ones are only needed by the load tests.
        obtain_connection_info();
        on("cat /proc/meminfo", {0, MEMINFO});
        on("uname -m", {0, "x86_64\n"});
        on("cat /proc/cpuinfo", {0, "processor\t: 0\nprocessor\t: 1\n"});
        on("cat /proc/mounts", {0, "/dev/sda1 / ext4 rw 0 0\n"});
        on("df -B1 -P", {0,
                         "Filesystem 1-blocks Used Available Capacity Mounted on\n"
                         "/dev/sda1 64424509440 1073741824 62725623808 2% /\n"});
        on("cat /proc/vmstat", {0, "pswpin 3\npswpout 25\n"});
    }

protected:
    // Canned replies stay the same on each call, so the uptime, which has to advance, is answered
    // here. Commands not handled here go on to the canned replies.
    BoxConnectionResult _run_command(const std::string& command, int timeout_s,
                                     const ShOptions& options) const override {
        if (command == "cat /proc/uptime") {
            // The first reading is 1010 s of uptime and 1515 s of idle time, which /proc/uptime
            // sums over the CPUs. Between two readings 2 CPUs offer 2 * 10 = 20 s, of which 15 s
            // are idle, so 5 / 20 = 25 % is busy, however fast the readings follow each other.
            long long n = ++uptime_reads_;
            _write_sink(options.stdout_sink, std::to_string(1000 + 10 * n) + ".00 " +
                                                 std::to_string(1500 + 15 * n) + ".00\n");
            return {0, std::nullopt, command};
        }
        // The counters never move, so the difference between two samples is 0 network errors.
        if (command.find("tx_errors") != std::string::npos) {
            _write_sink(options.stdout_sink, "0\n0\n");
            return {0, std::nullopt, command};
        }
        return FakeBoxConnection::_run_command(command, timeout_s, options);
    }

private:
    // Mutable because commands run through a const method, and atomic because poller threads use
    // the box as well.
    mutable std::atomic<long long> uptime_reads_{0};
};

// Answers the requests of a whole run. A camera's id is built from the MAC address it was saved
// with, which lets the tests predict the ids in stream URLs and archive requests.
void script_server(HttpsTestServer& server) {
    server.on("POST", "/ec2/saveCamera", [](const testkit::RecordedRequest& request) {
        return ScriptedReply::json(
            {{"id", "{cam-" + request.json_body()["mac"].get<std::string>() + "}"}});
    });
    server.on("POST", "/ec2/saveCameraUserAttributes",
              ScriptedReply::json(nlohmann::json::object()));
    // The archive begins at 5000 ms, which the expected stream positions build on.
    server.on(
        "GET", "/ec2/recordedTimePeriods",
        ScriptedReply::text(
            R"({"error": "0", "errorString": "", "reply": [{"periods": [{"startTimeMs": "5000"}]}]})"));
    server.on("GET", "/api/getEvents", ScriptedReply::text(R"({"error": "0", "reply": []})"));
    // The box's clock stands still, so a run lasts 0.000 s by it.
    server.on("GET", "/api/getTime",
              ScriptedReply::json({{"error", "0"}, {"reply", {{"vmsTime", "1700000000000"}}}}));
}

// Holds all that a run needs. Members are destroyed in reverse order of declaration, so platform
// goes before the box it was created from, and api before the server it talks to.
class LoadTestDriver : public ::testing::Test {
protected:
    LoadTestDriver() : platform(BoxPlatform::create(box, LinuxDistribution{})) {
        // The routes are in place before any request of a run can arrive.
        script_server(server);
        testkit::sign_in(server, api);
    }

    ~LoadTestDriver() override {
        // The pollers use the box and the API; they must be gone before either is.
        wait_for_box_poller_threads();
    }

    // Runs the load tests with the given ini lines; returns the console output, and the
    // error that ended them in `error`.
    std::string run(const std::string& ini_lines, std::exception_ptr& error) {
        // Both tools write to files in the scratch directory, where the tests later look for their
        // last words. The test's own lines come at the end.
        std::string ini_text =
            "addCamerasManually = true\n"
            "sleepBeforeCheckingArchiveSeconds = 0\n"
            "fennickBin = " +
            testkit::load_tool_stand_in().string() + "\n" +
            "fennickOutputFile = " + fennick_output.string() + "\n" +
            "dorvikStderrFile = " + dorvik_stderr.string() + "\n" + ini_lines;
        ConfigParser conf(
            dir.write("quarvel.conf",
                      "boxHostnameOrIp = 10.0.0.2\nvmsUser = admin\nvmsPassword = pw\n")
                .string(),
            conf_definition());
        ConfigParser ini(dir.write("quarvel.ini", ini_text).string(), ini_definition());
        // The settings come from the real loading functions, so the ini lines of a test take full
        // effect; only the durations and the host reading are replaced afterwards.
        LoadTestSettings settings = _load_test_settings(conf, ini, _hand_settings(ini));
        settings.streaming_test_duration_minutes = 0;  // one evaluated sample per load test
        settings.box_clock_pause_s = 0;
        settings.reporting_period_s = 0;                             // samples back to back
        settings.read_host_cpu_times = [] { return std::nullopt; };  // whatever the host does
        ::testing::internal::CaptureStdout();
        // The exception is stored instead of passed on, so that the stdout capture is closed on
        // both paths and the caller can check the output of a failed run too.
        try {
            _run_load_tests(api, box, platform, conf, ini, 7001, settings);
        } catch (...) {
            error = std::current_exception();
        }
        return ::testing::internal::GetCapturedStdout();
    }

    std::vector<std::string> request_targets(const std::string& path) const {
        std::vector<std::string> targets;
        for (const auto& request : server.requests()) {
            // A match at position 0 means that the target starts with the path; the query string
            // may follow. Targets keep the order of the recorded requests.
            if (request.target.rfind(path, 0) == 0) {
                targets.push_back(request.target);
            }
        }
        return targets;
    }

    testkit::CapturedLog log;
    testkit::ScratchDir dir;
    std::filesystem::path fennick_output = dir.path() / "fennick.out";
    std::filesystem::path dorvik_stderr = dir.path() / "dorvik.err";
    SimulatedBox box;
    BoxPlatform platform;
    HttpsTestServer server;
    ServerApi api{"127.0.0.1", server.port()};
};

// The ratio of 0.5 gives 0.5 archive streams for one camera and 1 for two, and both load tests are
// expected to run one: a fraction is not dropped.
TEST_F(LoadTestDriver, EveryCameraCountPassesThenTheClocksAreCompared) {
    std::exception_ptr error;
    std::string output =
        run("virtualCameraCount = [1, 2]\n"
            "archiveStreamsPerCameraRatio = 0.5\n"
            "dorvikBin = " +
                testkit::tool_stand_in("scripted_frame_reader").string() + "\n",
            error);
    // Stops here on an error, with its trace, as the comparison below would only show a long
    // mismatch.
    ASSERT_FALSE(error) << output << format_error_trace(error);
    // The fixed lines must come in this order, while the (.*\n)* groups let other lines stand
    // between them. Exactly seven statistics lines are expected for the first load test.
    std::regex expected(
        "\nStarting load tests\\.\\.\\.\n"
        "\nLoad test #1: 1 virtual camera\\(s\\), 1 live stream\\(s\\), 1 archive "
        "stream\\(s\\)\\.\\.\\.\n"
        "INI: Going to log fennick output to '.*/fennick\\.out'\n"
        "    Started 1 virtual camera\\(s\\)\\.\n"
        "(.*\n)*"
        "    Waiting for the archives to be ready for streaming \\(0 s\\)\\.\\.\\.\n"
        "    Streaming test\\.\\.\\.\n"
        "    All streams opened\\.\n"
        "    \\d+ seconds passed; box CPU usage: 25%, .*\n"
        "    Streaming test #1 with 1 virtual camera\\(s\\) finished\\.\n"
        "    Streaming test statistics:\n(        .*\n){7}"
        "    Streaming test #1 with 1 virtual camera\\(s\\) succeeded\\.\n"
        "\nLoad test #2: 2 virtual camera\\(s\\), 2 live stream\\(s\\), 1 archive "
        "stream\\(s\\)\\.\\.\\.\n"
        "(.*\n)*"
        "    Streaming test #2 with 2 virtual camera\\(s\\) succeeded\\.\n"
        "\n\n"
        "Streaming duration by box clock: 0\\.000 s\\.\n"
        "Streaming duration by host clock: \\d+\\.\\d{3} s\\.\n\n"
        "Load tests finished successfully\\.\nFull test duration: \\d+ s\\.\n");
    EXPECT_TRUE(std::regex_match(output, expected)) << output;
    // Maximum and average agree because the simulated usage is the same in each interval. The free
    // RAM is MemAvailable, 512000 kB / 1024 = 500 MB, not MemFree.
    EXPECT_TRUE(contains(output,
                         "        Box network errors: 0 (expected 0)\n"
                         "        Maximum box CPU usage: 25%\n"
                         "        Average box CPU usage: 25%\n"
                         "        Box free RAM: 500 MB\n"))
        << output;

    // The archive streams start 15 s into the first camera's archive.
    EXPECT_EQ(
        request_targets("/ec2/recordedTimePeriods"),
        (std::vector<std::string>{"/ec2/recordedTimePeriods?cameraId=cam-92-61-00-00-00-01",
                                  "/ec2/recordedTimePeriods?cameraId=cam-92-61-00-00-00-01"}));
    // The position is the scripted archive start plus the offset: 5000 + 15000 = 20000 ms.
    EXPECT_TRUE(contains(log.text(),
                         "    rtsps://10.0.0.2:7001/cam-92-61-00-00-00-01"
                         "?quarvel_stream_id=archive000&pos=20000&stream=0\n"));
    EXPECT_TRUE(contains(log.text(), "/api/getTime request duration before the test: "));
    // Both tools of the last load test were terminated.
    EXPECT_TRUE(testkit::wait_for_file_text(fennick_output, "stand-in terminated"));
    // A terminated tool writes its last line in its own time, hence the wait instead of a single
    // read.
    EXPECT_TRUE(testkit::wait_for_file_text(dorvik_stderr, "scripted reader terminated"));
}

// One camera fits into the free RAM, but 50 would need 50 * 40 = 2000 MiB of the 500 available.
// The maximum in the message is 500 / 40 = 12.5, rounded down.
TEST_F(LoadTestDriver, RamShortageEndsTheRunBeforeTheNextHeading) {
    std::exception_ptr error;
    std::string output =
        run("virtualCameraCount = [1, 50]\n"
            "archiveStreamsPerCameraRatio = 0\n"
            "dorvikBin = " +
                testkit::tool_stand_in("scripted_frame_reader").string() + "\n",
            error);
    // An exception of another type is not caught here and fails the test.
    try {
        std::rethrow_exception(error);
    } catch (const InsufficientResourcesError& shortage) {
        EXPECT_EQ(shortage.message(),
                  "Not enough free RAM on the box for 50 camera(s); maximum number of cameras "
                  "is 12.");
    }
    EXPECT_TRUE(contains(output, "    Streaming test #1 with 1 virtual camera(s) succeeded.\n"))
        << output;
    // The RAM check for a camera count comes before its heading is printed, so the second load
    // test leaves no trace on the console.
    EXPECT_FALSE(contains(output, "Load test #2"));
    EXPECT_FALSE(contains(output, "Load tests finished"));
    // Without archive streams nobody asks where the archive starts.
    EXPECT_TRUE(request_targets("/ec2/recordedTimePeriods").empty());
    EXPECT_FALSE(contains(log.text(), "pos="));
}

TEST_F(LoadTestDriver, FailingStreamsTerminateBothTools) {
    // The frames let the opening phase succeed before the warning arrives. The reader then hangs
    // instead of exiting, so the run must fail because of the warning line, and the reader is
    // still alive to be terminated.
    auto script = dir.write("script", "@frames 1\nx WARNING: session lost\n@hang\n");
    // The wrapper adds the script option to whatever arguments the driver passes. With exec the
    // reader takes the place of the shell, so the termination signal reaches the reader itself.
    auto wrapper = dir.write(
        "dorvik", "#!/bin/sh\nexec '" + testkit::tool_stand_in("scripted_frame_reader").string() +
                      "' --scripted-script='" + script.string() + "' \"$@\"\n");
    // The driver starts the wrapper as a program, which needs the execute permission.
    chmod(wrapper.c_str(), 0755);
    std::exception_ptr error;
    std::string output =
        run("virtualCameraCount = [2]\ndorvikBin = " + wrapper.string() + "\n", error);
    try {
        std::rethrow_exception(error);
    } catch (const DorvikError& failure) {
        // Only the text after "WARNING: " becomes the message.
        EXPECT_EQ(failure.message(), "Streaming error: session lost");
    }
    EXPECT_TRUE(contains(output, "    All streams opened.\n")) << output;
    EXPECT_TRUE(testkit::wait_for_file_text(dorvik_stderr, "scripted reader terminated"));
    // On a loaded machine SIGTERM can reach the camera tool's stand-in before it takes the
    // signal over (it then ends without a word); once it said it started, it must say it ended.
    if (!testkit::wait_for_file_text(fennick_output, "stand-in terminated")) {
        EXPECT_FALSE(contains(testkit::read_file(fennick_output), "stand-in started"));
    }
}

}  // namespace
}  // namespace quarvel
