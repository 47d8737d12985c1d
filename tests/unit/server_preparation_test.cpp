/*
 * Tests the steps that ready a server for a run: checking the API and logging in, listing
 * storages, measuring their room, deleting old archives and removing leftover virtual cameras.
 * Storage objects link these steps, as the list step drops entries that are not initialized or
 * whose path or server id may not enter the deletion command. The first tests build storages in
 * memory; the later ones play scripted replies from a local HTTPS server and are compiled only
 * outside Windows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarvel/config/option_catalogue.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/run_process.h"
#include "quarvel/prepare/api_check.h"
#include "quarvel/prepare/archive_clearing.h"
#include "quarvel/prepare/camera_cleanup.h"
#include "quarvel/prepare/storage.h"
#include "quarvel/prepare/storage_list.h"
#include "quarvel/prepare/storage_path_check.h"
#include "support/lib/captured_log.h"
#include "support/lib/fake_box_connection.h"
#include "support/lib/fake_clock.h"
#ifndef _WIN32
#include "support/lib/fake_server_routes.h"
#include "support/lib/https_test_server.h"
#endif
#include "support/test_support.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using testkit::contains;

using nlohmann::json;

// A decimal gigabyte. Messages count megabytes of 1,048,576 bytes, so 5 GB reads as 4768 MB there.
// The LL keeps products such as 100 * GB in 64 bits.
constexpr long long GB = 1000LL * 1000 * 1000;

// A complete, initialized entry with the given changes laid over it. update() replaces or adds
// members but cannot take one away, so tests that need a missing member erase it afterwards.
json storage_entry(json changes = json::object()) {
    json entry = {
        {"url", "/data"},           {"storageId", "{5a1c0b6e-0000-4000-8000-00000000abcd}"},
        {"serverId", "{abc}"},      {"totalSpace", 100 * GB},
        {"freeSpace", 50 * GB},     {"reservedSpace", 5 * GB},
        {"isUsedForWriting", true}, {"storageStatus", "none"}};
    entry.update(changes);
    return entry;
}

TEST(Storage, InitializedOnlyWithARealIdAFreeSpaceAndNoCheckRunning) {
    struct Case {
        json changes;
        bool initialized;
    };
    // The status is a list separated by "|" whose words are compared whole: "beingChecked" blocks
    // a storage wherever it stands, "beingCheckedLater" does not. A free space of -1 means not
    // initialized, but 0 is a real size. The id may also come in upper case without braces and
    // dashes.
    const Case cases[] = {
        {json::object(), true},
        {{{"storageStatus", ""}}, true},
        {{{"storageStatus", "used|beingChecked|dirty"}}, false},
        {{{"storageStatus", "beingChecked"}}, false},
        {{{"storageStatus", "beingCheckedLater"}}, true},
        {{{"storageId", "{00000000-0000-0000-0000-000000000000}"}}, false},
        {{{"storageId", "5A1C0B6E000040008000000000ABCD00"}}, true},
        {{{"freeSpace", -1}}, false},
        {{{"freeSpace", "0"}}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Storage(storage_entry(c.changes)).initialized, c.initialized) << c.changes;
    }
}

TEST(Storage, ReadsSizesAsNumbersOrTextsAndTheServerIdWithoutBraces) {
    // Sizes come as texts or numbers and both end up as numbers, so the rest of the code need not
    // care.
    Storage storage(storage_entry({{"totalSpace", "300"}, {"freeSpace", 200}}));
    EXPECT_EQ(storage.capacity, 300);
    EXPECT_EQ(storage.free_space, 200);
    EXPECT_EQ(storage.reserved_space, 5 * GB);
    EXPECT_EQ(storage.serverId, "abc");

    // The server id may be missing and then reads as empty, whereas a missing reservedSpace is an
    // error, as the next test shows.
    json without_server = storage_entry();
    without_server.erase("serverId");
    EXPECT_EQ(Storage(without_server).serverId, "");
}

TEST(Storage, MalformedEntriesAreReportedWithTheirCause) {
    json missing = storage_entry();
    missing.erase("reservedSpace");
    // Each entry breaks one rule. The number 18446744073709551615 is 2^64 - 1, too large for a
    // signed 64-bit value; wrapped around it would become -1 and pass for a storage that is merely
    // not initialized. The two ids fail by their length and by the letter z, which is no
    // hexadecimal digit.
    const json bad[] = {missing,
                        storage_entry({{"freeSpace", "12 GB"}}),
                        storage_entry({{"freeSpace", 18446744073709551615ULL}}),
                        storage_entry({{"storageId", "{1234}"}}),
                        storage_entry({{"storageId", "{5a1c0b6e-0000-4000-8000-00000000abcz}"}}),
                        storage_entry({{"isUsedForWriting", "yes"}}),
                        json::array()};
    for (const json& entry : bad) {
        SCOPED_TRACE(entry);
        // The object has a name because "Storage(entry);" would declare a new variable called
        // entry instead of parsing this one.
        auto error = testkit::thrown<ServerApiError>([&] { Storage storage(entry); });
        EXPECT_STREQ(error->what(), "Incorrect Storage info received from the Server.");
        EXPECT_FALSE(error->original_exception().empty()) << entry;
    }
}

TEST(ArchiveClearing, CommandsQuoteThePathsAndLeaveTheGlobsToTheBox) {
    Storage plain(storage_entry());
    // The archive is a directory named after the server id plus the .zvdb files whose names begin
    // with it. The "--" ends the options, so no path after it can be read as one.
    EXPECT_EQ(_archive_deleting_command(plain), "rm -rf -- /data/abc*.zvdb /data/abc");
    Storage blank(storage_entry({{"url", "/mnt/my disk"}}));
    // The quotes end before *.zvdb, because a shell does not expand a pattern inside quotes. The
    // blank in the path needs them.
    EXPECT_EQ(_archive_deleting_command(blank),
              "rm -rf -- '/mnt/my disk/abc'*.zvdb '/mnt/my disk/abc'");
    // With an empty server id the usual pattern would shrink to "/data/" itself, the whole
    // storage, so fixed names are used instead.
    Storage no_server(storage_entry({{"serverId", "{}"}}));
    EXPECT_EQ(_archive_deleting_command(no_server),
              "rm -rf -- /data/hi_quality /data/low_quality /data/*_media.zvdb");
}

#ifndef _WIN32
// The commands as a shell with GNU rm runs them, on a storage where the server's user has put
// a symbolic link to a directory of somebody else in the place of every name they remove.
TEST(ArchiveClearing, ALinkInTheArchivesPlaceIsRemovedAndNeverFollowed) {
    namespace fs = std::filesystem;
    testkit::ScratchDir dir;
    // The blank makes the shell split the path unless the command quotes it.
    const fs::path storage = dir.path() / "stor age";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(storage);
    fs::create_directories(elsewhere);
    dir.write("elsewhere/precious", "keep");
    struct Case {
        const char* server_id;
        std::vector<std::string> links;
    };
    const Case cases[] = {
        {"{abc}", {"abc", "abc_media.zvdb"}},
        {"{}", {"hi_quality", "low_quality", "x_media.zvdb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server_id);
        for (const std::string& link : c.links) {
            // Each name the command removes is a link to the same outside directory, including one
            // that only the .zvdb pattern reaches.
            fs::create_directory_symlink(elsewhere, storage / link);
        }
        Storage clearing(storage_entry({{"url", storage.string()}, {"serverId", c.server_id}}));
        RunResult result = run_shell(_archive_deleting_command(clearing));
        EXPECT_EQ(result.returncode, 0) << result.stderr_data;
        for (const std::string& link : c.links) {
            // symlink_status() looks at the link itself and not at its target, so a link left
            // behind would be noticed.
            EXPECT_FALSE(fs::is_symlink(fs::symlink_status(storage / link))) << link;
        }
        // rm -r deletes a link without descending into the directory behind it, so the file there
        // has to survive.
        EXPECT_EQ(testkit::read_file(elsewhere / "precious"), "keep");
    }
}
#endif

TEST(ArchiveClearing, OnlyPlainServerIdsAndPathsInsideAStorageReachABoxCommand) {
    struct Case {
        const char* url;
        const char* server_id;
        bool usable;
    };
    // The server id may hold letters, digits, "-" and "_", or be empty; a blank is refused in it
    // but allowed in the path. The path must be absolute, must not be the root, also when written
    // "//", and must have no "." or ".." component and no control character. "/data.." passes
    // because its dots are part of a longer name.
    const Case cases[] = {
        {"/data", "{5a1c0b6e-0000-4000-8000-00000000abcd}", true},
        {"/data", "{abc}", true},
        {"/data", "{}", true},
        {"/mnt/my disk/", "{a_b-C9}", true},
        {"/", "{etc}", false},
        {"//", "{etc}", false},
        {"/data", "{../../usr}", false},
        {"/data", "{a/b}", false},
        {"/data", "{a b}", false},
        {"/data", "{x;reboot}", false},
        {"/data", "{*}", false},
        {"/data/../etc", "{abc}", false},
        {"/data/./x", "{abc}", false},
        {"/data/..", "{abc}", false},
        {"data", "{abc}", false},
        {"", "{abc}", false},
        {"smb://nas/share", "{abc}", false},
        {"/data\nrm", "{abc}", false},
        {"/da\x7fta", "{abc}", false},
        {"/data..", "{abc}", true},
    };
    for (const Case& c : cases) {
        Storage storage(storage_entry({{"url", c.url}, {"serverId", c.server_id}}));
        // The function gives a reason for refusing a storage, so no reason means it can be used.
        EXPECT_EQ(!_unsafe_storage_reason(storage), c.usable) << c.url << " " << c.server_id;
    }
}

TEST(ArchiveClearing, RunsEachCommandAsRootWithTheDeletingTimeout) {
    testkit::ScratchDir dir;
    testkit::CapturedLog log;
    testkit::FakeBoxConnection box;  // box command timeout 15 s
    box.otherwise({0, "", ""});
    std::vector<Storage> storages{Storage(storage_entry()),
                                  Storage(storage_entry({{"url", "/mnt/b"}}))};
    // Both storages are cleared once under each timeout, so commands 0 and 1 belong to 45 seconds
    // and commands 2 and 3 to zero.
    for (const char* timeout : {"45", "0"}) {
        ConfigParser conf(
            dir.write("quarvel.conf",
                      std::string("boxHostnameOrIp = b\nvmsUser = u\nvmsPassword = p\n"
                                  "archiveDeletingTimeoutSeconds = ") +
                          timeout + "\n")
                .string(),
            conf_definition());
        _clear_storages(box, storages, conf);
    }
    auto sent = box.sent();
    ASSERT_EQ(sent.size(), 4u);
    // With -n, sudo fails at once where it would otherwise wait for a password that nobody types.
    EXPECT_EQ(sent[0].command, "sudo -n rm -rf -- /data/abc*.zvdb /data/abc");
    EXPECT_EQ(sent[1].command, "sudo -n rm -rf -- /mnt/b/abc*.zvdb /mnt/b/abc");
    EXPECT_EQ(sent[0].timeout_s, 45);
    EXPECT_EQ(sent[3].timeout_s, 15);  // zero means the box command timeout
    EXPECT_TRUE(contains(log.text(), "[report] Deleting Server video archives...\n"));
    EXPECT_TRUE(contains(log.text(), "[report] Server video archives deleted.\n"));
}

// Available means free minus reserved. One GB is reserved and added to the free space as well, so
// exactly the given number of bytes is left.
Storage sized(long long available, bool writable, const std::string& url) {
    return Storage(storage_entry({{"url", url},
                                  {"isUsedForWriting", writable},
                                  {"freeSpace", available + GB},
                                  {"reservedSpace", GB}}));
}

TEST(StorageSpace, FirstWritableStorageWithRoomPassesOtherwiseTheBestIsNamed) {
    // 4 * 240 * 10 is 9600, and 9600 million bits are 1,200,000,000 bytes. Divided by 1,048,576
    // that is 1144.4, and the fraction is dropped.
    EXPECT_EQ(_archive_space_needed_bytes(4, 240, 10), 1200000000);
    EXPECT_EQ(to_megabytes(1200000000), 1144);

    // The first storage has by far the most room but is not writable, so it neither passes the
    // check nor becomes the best candidate.
    std::vector<Storage> storages{sized(100 * GB, false, "/a"), sized(1 * GB, true, "/b"),
                                  sized(2 * GB, true, "/c")};
    // 1.2 GB do not fit into the 1 GB of /b, so it is /c with its 2 GB that lets the check pass.
    EXPECT_NO_THROW(_check_storage_space(storages, 1200 * 1000 * 1000));
    auto error = testkit::thrown<BoxStateError>([&] { _check_storage_space(storages, 5 * GB); });
    // Each size is rounded down by itself, so the numbers need not add up: 2861 - 953 is 1908, yet
    // 2,000,000,000 bytes give 1907 MB.
    EXPECT_STREQ(error->what(),
                 "Server has no video archive Storage with at least 4768 MB of non-reserved "
                 "free space. The best Storage candidate is '/c': capacity 95367 MB; 2861 MB "
                 "free, of which 953 MB reserved, thus giving 1907 MB available.");

    // With equal room the earlier storage stays the best one, so the message does not depend on
    // chance.
    std::vector<Storage> tie{sized(2 * GB, true, "/first"), sized(2 * GB, true, "/second")};
    auto tie_error = testkit::thrown<BoxStateError>([&] { _check_storage_space(tie, 5 * GB); });
    EXPECT_TRUE(contains(tie_error->what(), "'/first'")) << tie_error->what();
    // A full storage still fails when a single byte is needed.
    EXPECT_THROW(_check_storage_space({sized(0, true, "/full")}, 1), BoxStateError);
}

// The tests below talk to the local HTTPS test server, which needs OpenSSL: Debian has none
// for mingw-w64.
#ifndef _WIN32
using testkit::HttpsTestServer;
using testkit::ScriptedReply;

// The asterisk is part of the path as sent and asks for the storages in one request. The v2 prefix
// belongs to the 5.1 server used here.
constexpr const char* STORAGES_PATH = "/rest/v2/servers/this/storages/*/status";

// A client of a 5.1 server on the local HTTPS test server; its waits pass on a fake clock.
class ServerPreparationTest : public ::testing::Test {
protected:
    // Keeps the waits short: one second for the API to become ready and no pause between storage
    // attempts. The given text is appended as further options, and each call writes the file
    // again.
    ConfigParser ini(const std::string& text = "") {
        return ConfigParser(dir.write("quarvel.ini",
                                      "apiReadinessTimeoutSeconds = 1\n"
                                      "getStoragesAttemptIntervalSeconds = 0\n" +
                                          text)
                                .string(),
                            ini_definition());
    }
    ConfigParser conf() {
        return ConfigParser(
            dir.write("quarvel.conf", "boxHostnameOrIp = b\nvmsUser = admin\nvmsPassword = pw\n")
                .string(),
            conf_definition());
    }
    // Counts by prefix, so a target with a query is included and "/rest/" covers whatever lies
    // below it.
    size_t requests_to(const std::string& target) const {
        size_t count = 0;
        for (const auto& request : server.requests()) {
            count += request.target.rfind(target, 0) == 0 ? 1 : 0;
        }
        return count;
    }

    // The clock comes first so that it is in place before the client is built and is taken away
    // last.
    FakeClock clock;
    testkit::ScratchDir dir;
    testkit::CapturedLog log;
    HttpsTestServer server;
    ServerApi api{"127.0.0.1", server.port()};
};

TEST_F(ServerPreparationTest, ApiCheckPassesOnAReadyServerAndLogsIn) {
    server.on("GET", "/api/ping", ScriptedReply::json({{"error", "0"}, {"reply", json::object()}}));
    testkit::script_server_version(server, "5.1.0.100");
    testkit::script_login(server, "tok");
    // The check asks for a ping, the version and a login, and each step that passes leaves a line
    // in the report.
    _test_api(api, ini(), conf());
    EXPECT_EQ(api.session_token(), "tok");
    EXPECT_TRUE(contains(log.text(), "[report] REST API basic test is OK.\n"));
    EXPECT_TRUE(contains(log.text(), "[report] Server version is 5.1.0.100.\n"));
    EXPECT_TRUE(contains(log.text(), "[report] REST API authentication test is OK.\n"));
}

TEST_F(ServerPreparationTest, PingWithErrorAsANumberNeverCountsAsReady) {
    // ping() returns this reply without complaint, but the API check accepts only the text "0", so
    // it goes on asking until the readiness timeout ends.
    server.on("GET", "/api/ping", ScriptedReply::json({{"error", 0}}));
    auto error = testkit::thrown<ServerApiError>([&] { _test_api(api, ini(), conf()); });
    EXPECT_STREQ(error->what(), "API of Server is not working: ping request was not successful.");
    EXPECT_GE(requests_to("/api/ping"), 2u);  // more than one second of pings, one a second
    EXPECT_LE(requests_to("/api/ping"), 3u);
}

TEST_F(ServerPreparationTest, OldServerIsRefusedBeforeAnyLogin) {
    server.on("GET", "/api/ping", ScriptedReply::json({{"error", "0"}}));
    testkit::script_server_version(server, "4.4.0.1");
    auto error = testkit::thrown<QuarvelError>([&] { _test_api(api, ini(), conf()); });
    EXPECT_STREQ(error->what(),
                 "Server version 4.4.0.1 is not supported by this version of Quarvel. Use "
                 "Quarvel supplied with the Server you want to test.");
    // The version is judged before the login, so the user name and password never go to an
    // unsupported server.
    EXPECT_EQ(requests_to("/rest/"), 0u);
}

TEST_F(ServerPreparationTest, StoragesAreAskedUntilOneIsInitialized) {
    testkit::sign_in(server, api);  // the storage and camera requests need a session
    // The only storage of the first reply is still being checked, which leads to a second attempt.
    // That one finds two initialized storages, and the entry with a free space of -1 is dropped
    // without a further attempt.
    server.on(
        "GET", STORAGES_PATH,
        std::vector<ScriptedReply>{
            ScriptedReply::json(json::array({storage_entry({{"storageStatus", "beingChecked"}})})),
            ScriptedReply::json(
                json::array({storage_entry({{"url", "/x"}}), storage_entry({{"freeSpace", -1}}),
                             storage_entry({{"url", "/y"}})}))});
    std::vector<Storage> storages = _get_storages(api, ini());
    ASSERT_EQ(storages.size(), 2u);
    EXPECT_EQ(storages[0].url, "/x");
    EXPECT_EQ(storages[1].url, "/y");
    EXPECT_TRUE(contains(log.text(), "Try to get Storages, attempt #2...\n"));
}

TEST_F(ServerPreparationTest, StoragesThatWouldSteerTheDeletionAreReportedAndLeftOut) {
    testkit::sign_in(server, api);  // the storage and camera requests need a session
    // The entries are all initialized, so only their paths and ids tell them apart. "/" with the
    // id "etc" would aim the deletion at /etc, and "/data/../../usr" leads to /usr.
    server.on(
        "GET", STORAGES_PATH,
        ScriptedReply::json(json::array(
            {storage_entry({{"url", "/"}, {"serverId", "{etc}"}}), storage_entry({{"url", "/x"}}),
             storage_entry({{"url", "/data"}, {"serverId", "{../../usr}"}})})));
    ::testing::internal::CaptureStdout();
    std::vector<Storage> storages = _get_storages(api, ini());
    std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(storages.size(), 1u);
    EXPECT_EQ(storages[0].url, "/x");
    EXPECT_EQ(console,
              "Ignoring Storage '/': its path is the root directory.\n"
              "Ignoring Storage '/data': its server id '../../usr' is not a plain name of "
              "letters, digits, \"-\" and \"_\".\n");
    // The warning goes to the report in the log as well as to the console.
    EXPECT_TRUE(contains(log.text(), "[report] Ignoring Storage '/': its path is the root"));

    // Alone, it counts as no storage at all, and is reported once, not at every attempt.
    server.on("GET", STORAGES_PATH,
              ScriptedReply::json(json::array({storage_entry({{"url", "/"}})})));
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(_get_storages(api, ini("getStoragesMaxAttempts = 3\n")), ServerApiError);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Ignoring Storage '/': its path is the root directory.\n");
}

TEST_F(ServerPreparationTest, StorageFailuresHaveTheirMessages) {
    testkit::sign_in(server, api);  // the storage and camera requests need a session
    // Gives the message of the error, with " (caused)" added when it stores an underlying
    // exception, so one comparison covers both.
    auto message_of = [&](const std::string& ini_text) {
        try {
            _get_storages(api, ini(ini_text));
        } catch (const ServerApiError& error) {
            return std::string(error.what()) +
                   (error.original_exception().empty() ? "" : " (caused)");
        }
        return std::string("no error");
    };
    server.on(
        "GET", STORAGES_PATH,
        ScriptedReply::json(json::array({storage_entry({{"storageStatus", "beingChecked"}})})));
    EXPECT_EQ(message_of("getStoragesMaxAttempts = 3\n"),
              "Unable to get Server Storages via REST HTTP: no Storages are initialized.");
    // A single scripted reply is repeated for each request, so three attempts find the same
    // unfinished storage.
    EXPECT_EQ(requests_to(STORAGES_PATH), 3u);
    EXPECT_TRUE(contains(log.text(), "Try to get Storages, attempt #3...\n"));

    EXPECT_EQ(message_of("getStoragesMaxAttempts = 0\n"),
              "Unable to get Server Storages via REST HTTP: no Storages are initialized.");
    // With zero attempts the count stays at three: no request is sent, and the outcome is reported
    // as if no storage were initialized.
    EXPECT_EQ(requests_to(STORAGES_PATH), 3u);

    server.on("GET", STORAGES_PATH, ScriptedReply::json({{"not", "a list"}}));
    // A reply of the wrong shape arrives as an empty value and not as an exception, so there is no
    // cause to store.
    EXPECT_EQ(message_of(""), "Unable to get Server Storages via REST HTTP: invalid reply.");
    server.on("GET", STORAGES_PATH, ScriptedReply::error(500, "Internal Server Error"));
    EXPECT_EQ(message_of(""),
              "Unable to get Server Storages via REST HTTP: request failed. (caused)");
    // This entry has the serverId that the list request insists on, so it gets as far as the
    // Storage constructor, whose own message comes through unchanged.
    server.on("GET", STORAGES_PATH, ScriptedReply::json(json::array({{{"serverId", "{a}"}}})));
    EXPECT_EQ(message_of(""), "Incorrect Storage info received from the Server. (caused)");
}

// The mac begins with 92-61, which makes the client take the entry for a virtual camera. The
// entries share one mac, so only the id tells them apart.
json camera_entry(const std::string& id) {
    return {
        {"id", "{" + id + "}"}, {"name", id}, {"mac", "92-61-00-00-00-01"}, {"status", "Online"}};
}

TEST_F(ServerPreparationTest, LeftoverVirtualCamerasAreRemoved) {
    testkit::sign_in(server, api);  // the storage and camera requests need a session
    server.on("GET", "/ec2/getCamerasEx", ScriptedReply::json(json::array()));
    _remove_cameras(api);
    // With no cameras left over the step stays silent, so the report does not speak of work that
    // was not done.
    EXPECT_FALSE(contains(log.text(), "Unregistering"));

    server.on("GET", "/ec2/getCamerasEx",
              ScriptedReply::json(json::array({camera_entry("c1"), camera_entry("c2")})));
    server.on("POST", "/ec2/removeResource", ScriptedReply::json(json::object()));
    _remove_cameras(api);
    EXPECT_EQ(requests_to("/ec2/removeResource"), 2u);
    EXPECT_TRUE(
        contains(log.text(), "[report] Unregistering all virtual cameras from Server...\n"));
    EXPECT_TRUE(contains(log.text(), "[report] All virtual cameras unregistered.\n"));

    server.on("POST", "/ec2/removeResource", ScriptedReply::error(500, "Internal Server Error"));
    // The list still names both cameras. The failed removal is wrapped in a general message, with
    // the server's error kept as its cause.
    auto error = testkit::thrown<QuarvelError>([&] { _remove_cameras(api); });
    EXPECT_STREQ(error->what(), "Unable to unregister virtual cameras.");
    EXPECT_FALSE(error->original_exception().empty());
    EXPECT_EQ(requests_to("/ec2/removeResource"), 3u);  // the second camera is not tried
}
#endif

}  // namespace
}  // namespace quarvel
