/*
 * Checks the arithmetic done before a load test starts: how many streams a ratio of cameras gives,
 * whether the box has enough free RAM for them, and where archive playback begins. The first two
 * are plain calculations fed with literal numbers. The archive position needs a logged-in
 * ServerApi, so that test runs against a local HTTPS server and counts the requests that reach it.
 */
#include "quarvel/loadtest/load_test_plan.h"

#include <gtest/gtest.h>

#include "quarvel/core/errors.h"
#include "quarvel/loadtest/archive_read_position.h"
#include "quarvel/loadtest/box_ram_check.h"
#include "support/lib/captured_log.h"
#ifndef _WIN32
#include "support/lib/fake_server_routes.h"
#include "support/lib/https_test_server.h"
#endif

namespace quarvel {
namespace {

TEST(LoadTestPlan, StreamCountIsTheCeilingOfTheDoubleProduct) {
    struct Case {
        double ratio;
        long long cameras;
        long long streams;
    };
    // 0.2 * 5 comes out as exactly 1 and stays 1, while 0.2 * 6 is a little over 1.2 and goes up
    // to 2. A zero ratio gives no streams.
    const Case cases[] = {
        {1.1, 50, 56},  // 55.00000000000001: no tolerance
        {0.2, 4, 1},   {0.2, 5, 1}, {0.2, 6, 2}, {1.0, 4, 4}, {0.0, 7, 0}, {2.5, 3, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_total_stream_count(c.ratio, c.cameras), c.streams)
            << c.ratio << " x " << c.cameras;
    }
    StreamCounts counts = _stream_counts(1.0, 0.2, 6);
    EXPECT_EQ(counts.live, 6);
    EXPECT_EQ(counts.archive, 2);
}

// Returns the text of the shortage error, or "(passed)" when the check throws nothing, so an
// unexpected pass shows up as a text mismatch.
std::string ram_error(long long free_bytes, long long per_camera_mb, long long cameras) {
    try {
        _check_box_ram_free_bytes(free_bytes, per_camera_mb, cameras);
    } catch (const InsufficientResourcesError& error) {
        return error.message();
    }
    return "(passed)";
}

TEST(LoadTestPlan, RamCheckPassesOnExactlyEnoughAndNamesTheTruncatedMaximum) {
    const long long per_camera = 40LL * 1048576;
    EXPECT_EQ(_check_box_ram_free_bytes(4 * per_camera, 40, 4), 4 * per_camera);
    EXPECT_EQ(ram_error(4 * per_camera - 1, 40, 4),
              "Not enough free RAM on the box for 4 camera(s); maximum number of cameras is 3.");
    // Free RAM for 2.5 cameras counts as 2: the half camera is cut off, not rounded.
    EXPECT_EQ(ram_error(per_camera * 5 / 2, 40, 8),
              "Not enough free RAM on the box for 8 camera(s); maximum number of cameras is 2.");
    EXPECT_EQ(ram_error(0, 40, 1),
              "Not enough free RAM on the box for 1 camera(s); maximum number of cameras is 0.");
    // A per-camera figure beyond 64 bits of bytes fails the check instead of wrapping.
    EXPECT_EQ(ram_error(64LL << 30, 1LL << 50, 1),
              "Not enough free RAM on the box for 1 camera(s); maximum number of cameras is 0.");
}

// On the local HTTPS test server, which needs OpenSSL: Debian has none for mingw-w64.
#ifndef _WIN32
TEST(LoadTestPlan, ArchivePositionIsAskedForOnlyWithArchiveStreams) {
    using testkit::HttpsTestServer;
    using testkit::ScriptedReply;
    testkit::CapturedLog log;
    HttpsTestServer server;
    server.on(
        "GET", "/ec2/recordedTimePeriods",
        ScriptedReply::text(
            R"({"error": "0", "errorString": "", "reply": [{"periods": [{"startTimeMs": "5000"}]}]})"));
    testkit::script_server_version(server, "5.1.0.1");
    testkit::script_login(server, "tok");
    ServerApi api("127.0.0.1", server.port());
    api.start_session("admin", "pw");
    // Starting the session can make requests of its own, so later counts are taken relative to
    // this one.
    const size_t login_requests = server.requests().size();
    std::vector<Camera> cameras = {{&api, "cam-1", "", ""}, {&api, "cam-2", "", ""}};

    EXPECT_EQ(_archive_read_pos_ms_utc(api, cameras, 0, 15), 0);
    EXPECT_EQ(server.requests().size(), login_requests);

    // The recorded period starts at 5000 ms and the offset of 15 s adds 15000, giving 20000. One
    // request goes out, for the first camera, though two were passed.
    EXPECT_EQ(_archive_read_pos_ms_utc(api, cameras, 2, 15), 20000);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), login_requests + 1);
    EXPECT_EQ(requests.back().target, "/ec2/recordedTimePeriods?cameraId=cam-1");
}
#endif

}  // namespace
}  // namespace quarvel
