#include "quarvel/load/stream_reader_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quarvel/core/errors.h"
#include "quarvel/load/bounded_line_reader.h"
#include "support/lib/captured_log.h"
#include "support/test_support.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

StreamReaderRequest request_for(std::vector<std::string> cameras, long long live,
                                long long archive) {
    StreamReaderRequest request;
    request.camera_ids = std::move(cameras);
    request.total_live_stream_count = live;
    request.total_archive_stream_count = archive;
    request.user = "admin";
    request.password = "pa ss";
    request.box_ip = "10.0.3.2";
    request.vms_port = 7001;
    // The archive position is set only when archive streams are requested; otherwise it stays 0.
    request.archive_read_pos_ms_utc = archive > 0 ? 1714644672123 : 0;
    return request;
}

// Flattens each stream to "id@camera:type", for example "live000@c1:live", in the map's iteration
// order, so one comparison covers ids, camera assignment, types and order together.
std::vector<std::string> ids_of(const StreamsMap& streams) {
    std::vector<std::string> ids;
    for (const auto& [id, info] : streams) {
        ids.push_back(id + "@" + info.camera_id + ":" + std::string(stream_type_name(info.type)));
    }
    return ids;
}

TEST(DorvikCommand, PlansStreamsOverTheCamerasAndBuildsTheExactVector) {
    DorvikCommand command =
        _dorvik_command({"/opt/dorvik", ""}, request_for({"c1", "c2", "c3", "c4"}, 4, 1));
    // Live and archive streams are numbered separately from 000, and each kind starts again at the
    // first camera, so the one archive stream reads c1 even though the live streams ended at c4.
    EXPECT_THAT(ids_of(command.streams),
                ElementsAre("live000@c1:live", "live001@c2:live", "live002@c3:live",
                            "live003@c4:live", "archive000@c1:archive"));
    EXPECT_THAT(command.argv,
                ElementsAre("/opt/dorvik", "--timestamps", "--disable-restart", "-s", "10.0.3.2",
                            "-u", "admin", "-p", "pa ss", "--url",
                            "rtsps://10.0.3.2:7001/c1?quarvel_stream_id=live000&stream=0", "--url",
                            "rtsps://10.0.3.2:7001/c2?quarvel_stream_id=live001&stream=0", "--url",
                            "rtsps://10.0.3.2:7001/c3?quarvel_stream_id=live002&stream=0", "--url",
                            "rtsps://10.0.3.2:7001/c4?quarvel_stream_id=live003&stream=0", "--url",
                            "rtsps://10.0.3.2:7001/c1?quarvel_stream_id=archive000&pos="
                            "1714644672123&stream=0",
                            "--count", "5"));
    // Counted from the program path at 0, position 8 is the value after "-p". The password stays
    // one argument despite its space, since no shell splits the vector.
    EXPECT_THAT(command.secret_positions, ElementsAre(8));
}

TEST(DorvikCommand, CameraAssignmentWrapsAndIdsGrowPastThreeDigits) {
    DorvikCommand seven = _dorvik_command({"d", ""}, request_for({"c1", "c2", "c3"}, 7, 0));
    // The camera is the stream number modulo the camera count: with three cameras, 3 % 3 = 0 gives
    // c1, 4 % 3 = 1 gives c2 and 6 % 3 = 0 gives c1 again.
    EXPECT_EQ(seven.streams.find("live003")->camera_id, "c1");
    EXPECT_EQ(seven.streams.find("live004")->camera_id, "c2");
    EXPECT_EQ(seven.streams.find("live006")->camera_id, "c1");
    // Seven streams end at live006, and find answers an unknown id with a null pointer.
    EXPECT_EQ(seven.streams.find("live007"), nullptr);
    EXPECT_EQ(seven.streams.find("archive000"), nullptr);
    for (const auto& arg : seven.argv) {
        EXPECT_THAT(arg, Not(HasSubstr("pos=")));
    }

    DorvikCommand many = _dorvik_command({"d", ""}, request_for({"c1", "c2"}, 1001, 3));
    // Three digits are a minimum width, not a limit: 1001 live streams run from live000 to
    // live1000, which is entry 1000 because the entries keep the order of creation.
    EXPECT_EQ(many.streams.entries()[1000].first, "live1000");
    EXPECT_EQ(many.streams.find("archive002")->camera_id, "c1");
    // The last argument is the value of "--count", live and archive streams together: 1001 + 3 =
    // 1004.
    EXPECT_EQ(many.argv.back(), "1004");
    size_t archive_urls = 0;
    for (const auto& arg : many.argv) {
        // The comparison yields a bool, which adds 1 for each URL that carries the archive
        // position.
        archive_urls += arg.find("&pos=1714644672123&stream=0") != std::string::npos;
    }
    EXPECT_EQ(archive_urls, 3);
}

TEST(DorvikCommand, TokenReplacesUserAndPassword) {
    StreamReaderRequest request = request_for({"c1"}, 1, 0);
    request.session_token = "tok-123";
    DorvikCommand with_token = _dorvik_command({"d", ""}, request);
    EXPECT_THAT(std::vector(with_token.argv.begin(), with_token.argv.begin() + 7),
                ElementsAre("d", "--timestamps", "--disable-restart", "-s", "10.0.3.2", "--token",
                            "tok-123"));
    EXPECT_THAT(with_token.argv, Not(::testing::Contains("-u")));
    EXPECT_THAT(with_token.argv, Not(::testing::Contains("-p")));
    // The token value is one "--token" flag past the address at position 4, so the secret moves
    // from position 8 to 6.
    EXPECT_THAT(with_token.secret_positions, ElementsAre(6));

    request.session_token = "";  // an empty token is no token
    // Position 5 is where the credentials begin, holding either "--token" or "-u".
    EXPECT_EQ(_dorvik_command({"d", ""}, request).argv[5], "-u");
}

// The stand-in's arguments as it printed them on its standard output.
std::vector<std::string> printed_args(StreamReaderRunning& running, size_t count) {
    // Each line gets a new deadline. A timeout, the end of the output or any other status that is
    // not a line ends the loop early, so the caller sees a short list and a failed comparison
    // instead of a hang.
    BoundedLineReader reader(running.stdout_fd(), 4096);
    std::vector<std::string> args;
    while (args.size() < count) {
        auto read = reader.next(deadline_after(5));
        if (read.status != BoundedLineReader::Status::line) {
            break;
        }
        args.emplace_back(read.line);
    }
    return args;
}

TEST(StreamReaderRunning, StartsTheToolWithItsVectorAndMasksSecretsInTheLog) {
    testkit::ScratchDir dir;
    // The old text is there to show that a new start empties the error file instead of appending
    // to it.
    auto stderr_file = dir.write("dorvik.err", "left from the last load test\n");
    StreamReaderRunnerSettings settings{testkit::load_tool_stand_in().string(),
                                        stderr_file.string()};
    for (bool token : {false, true}) {
        testkit::CapturedLog log;
        StreamReaderRequest request = request_for({"c1", "c2"}, 2, 1);
        // Both secrets begin with "secret-", so one search of the log finds a leak of either. The
        // password is set in both rounds, but the command leaves it out when a token is present.
        request.password = "secret-password";
        if (token) {
            request.session_token = "secret-token";
        }
        DorvikCommand expected = _dorvik_command(settings, request);
        {
            StreamReaderRunning running = stream_reader_running(settings, request);
            EXPECT_THAT(printed_args(running, expected.argv.size() - 1),
                        ElementsAreArray(expected.argv.begin() + 1, expected.argv.end()));
            EXPECT_EQ(ids_of(running.streams()), ids_of(expected.streams));
            // An empty poll result means the process has not exited yet.
            EXPECT_EQ(running.process().poll(), std::nullopt);
            ASSERT_TRUE(testkit::wait_for_file_text(stderr_file, "stand-in started"));
            EXPECT_THAT(testkit::read_file(stderr_file), Not(HasSubstr("last load test")));
        }
        // This text can be awaited only after the block above, because the destructor of running
        // is what ends the process.
        EXPECT_TRUE(testkit::wait_for_file_text(stderr_file, "stand-in terminated"));

        std::string text = log.text();
        EXPECT_THAT(text, Not(HasSubstr("secret-")));
        std::string entry = "Running dorvik with the following command and args:\n";
        // The log shows one argument per line, indented by four spaces. A secret becomes eight
        // asterisks whatever its length, so the mask does not give the length away.
        for (size_t i = 0; i < expected.argv.size(); ++i) {
            bool secret = expected.argv[i].starts_with("secret-");
            entry += "    " + (secret ? std::string("********") : expected.argv[i]) + "\n";
        }
        EXPECT_THAT(text, HasSubstr(entry));
    }
}

TEST(StreamReaderRunning, TerminatesTheToolWhenAnErrorLeavesTheScope) {
    testkit::ScratchDir dir;
    auto stderr_file = dir.path() / "dorvik.err";
    StreamReaderRunnerSettings settings{testkit::load_tool_stand_in().string(),
                                        stderr_file.string()};
    try {
        StreamReaderRunning running = stream_reader_running(settings, request_for({"c"}, 1, 0));
        ASSERT_TRUE(testkit::wait_for_file_text(stderr_file, "stand-in started"));
        // Unwinding destroys running before the handler is entered, so the tool is told to stop on
        // this path too.
        throw DorvikError("Streaming error: x");
    } catch (const DorvikError&) {
    }
    EXPECT_TRUE(testkit::wait_for_file_text(stderr_file, "stand-in terminated"));
}

TEST(StreamReaderRunning, FailuresToStart) {
    testkit::ScratchDir dir;
    auto not_executable = dir.write("dorvik", "#!/bin/sh\n");
    // Mode 0644 has no execute bit, so this file exists but cannot be run, while "missing" covers
    // a path that does not exist. Both must give the same kind of error and name the path.
    chmod(not_executable.c_str(), 0644);
    for (const auto& bin : {(dir.path() / "missing").string(), not_executable.string()}) {
        SCOPED_TRACE(bin);
        auto e = testkit::thrown<DorvikError>([&] {
            stream_reader_running({bin, ""}, request_for({"c"}, 1, 0));
        });
        EXPECT_THAT(e->message(), ::testing::StartsWith("Unable to start dorvik: "));
        EXPECT_THAT(e->message(), HasSubstr(bin));
        EXPECT_TRUE(e->original_exception().empty());
    }
    // An unusable error output file fails as itself, and the tool is not started.
    EXPECT_THROW(stream_reader_running({testkit::load_tool_stand_in().string(),
                                        (dir.path() / "no/such/dir/err").string()},
                                       request_for({"c"}, 1, 0)),
                 ProcessStartError);
}

}  // namespace
}  // namespace quarvel
