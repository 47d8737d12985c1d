// The stand-in's archive: chunks of received access units with their indexes, written from the
// last key frame on, rotated, found again as recorded periods, and what a deleted archive, a low
// storage and a failing one do to it.
#include "archive_index.h"
#include "archive_writer.h"
#include "camera_registry.h"
#include "event_log.h"
#include "ids.h"
#include "log.h"
#include "storage_model.h"
#include "support/lib/corvane_schedule.h"
#include "support/test_support.h"
#include "ts_demuxer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using standin::AccessUnit;
using standin::StreamKind;

// The vector is captured by reference and finish() runs before the return, so units that the
// demuxer emits only at the end are counted too. The frame numbers in the tests rest on what comes
// out: 25 units, with key frames at 0, 10 and 20.
std::vector<AccessUnit> sample_units() {
    std::vector<AccessUnit> units;
    standin::TsDemuxer demuxer([&](AccessUnit&& unit) { units.push_back(std::move(unit)); });
    demuxer.feed(quarvel::testkit::read_file(std::string(QUARVEL_SOURCE_DIR) +
                                             "/tests/support/media/testsrc_64x48_25f_gop10.ts"));
    demuxer.finish();
    return units;
}

// getline drops the line ends but still yields a last line that has none, so a partial line would
// show up in the count. A file that cannot be opened gives an empty list.
std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class CorvaneArchive : public ::testing::Test {
protected:
    // These settings take effect through start(), which builds the storage model from them. A test
    // that needs other values, such as the low-storage one, has to set them before it calls
    // start().
    CorvaneArchive() {
        standin::set_log_enabled(false);
        settings.storages = {{(scratch.path() / "storage").string(), true}};
        settings.storage_check_seconds = 0;
        settings.reserved_space_bytes = 1000;
    }

    // Builds the objects in the order they depend on one another, the writer last because it takes
    // the registry, the storage model and the event log. The camera's id comes from the registry,
    // so set_recording() and feed() work only after this has run. Recording is still off when it
    // returns.
    void start() {
        storages = std::make_unique<standin::StorageModel>(
            settings, scratch.path() / "storages.json", "{5e7e0000-0000-4000-8000-000000000001}",
            std::chrono::steady_clock::now());
        storages->advance(std::chrono::steady_clock::now(), false);
        cameras = std::make_unique<standin::CameraRegistry>(
            scratch.path() / "cameras.json", "{5e7e0000-0000-4000-8000-000000000001}");
        camera_id = cameras
                        ->save(json{{"physicalId", "92-61-00-00-00-01"},
                                    {"mac", "92-61-00-00-00-01"},
                                    {"status", "Online"}})
                        .id;
        archive = std::make_unique<standin::ArchiveWriter>(*cameras, *storages, events);
    }

    void set_recording(bool on) {
        cameras->save_user_attributes(quarvel::testkit::always_recording(camera_id, on));
    }

    // Frames [from, to) of the sample, `step_ms` apart on the wall clock from `base_ms`.
    void feed(std::size_t from, std::size_t to, std::int64_t step_ms = 100,
              StreamKind kind = StreamKind::primary) {
        // The index may run past the end of the sample: the data wraps, so frame 25 has the bytes
        // of frame 0 and is a key frame again, while the wall time goes on from the unwrapped
        // index. Each unit is copied before it is moved into add(), which leaves the sample whole
        // for later feeds and for expect_consistent().
        for (std::size_t i = from; i < to; ++i) {
            AccessUnit unit = units[i % units.size()];
            archive->add(*cameras->find(camera_id), kind, std::move(unit), wall(i, step_ms));
        }
    }

    // Calls that share a step share one timeline, so feed(0, 15) and then feed(15, 25) leave no
    // gap. With the default step, frame 10 is at base_ms + 1000. A test that feeds with another
    // step must pass the same step here.
    std::int64_t wall(std::size_t frame, std::int64_t step_ms = 100) const {
        return base_ms + static_cast<std::int64_t>(frame) * step_ms;
    }

    fs::path camera_dir(const char* quality = "hi_quality") const {
        return scratch.path() / "storage" / "5e7e0000-0000-4000-8000-000000000001" / quality /
               "92-61-00-00-00-01";
    }

    // The error_code overload makes a missing directory an empty result instead of an exception,
    // which the tests need before anything is recorded and after the archive is deleted.
    std::vector<fs::path> files(const char* extension, const char* quality = "hi_quality") const {
        std::vector<fs::path> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(camera_dir(quality), error)) {
            if (entry.path().extension() == extension) {
                found.push_back(entry.path());
            }
        }
        // Directory order is unspecified. Sorting by name is sorting by time here, because the
        // start times in the names have the same number of digits.
        std::sort(found.begin(), found.end());
        return found;
    }

    // Every index line points at its access unit in the chunk, and the chunk starts with a key.
    void expect_consistent(const fs::path& chunk, std::size_t first_frame, std::size_t count) {
        // The ASSERTs leave only this helper, not the test that calls it. The count is checked
        // first so that the loop cannot index past the lines.
        const std::string bytes = quarvel::testkit::read_file(chunk);
        const auto lines = lines_of(fs::path(chunk).replace_extension(".index"));
        ASSERT_EQ(lines.size(), count) << chunk;
        std::int64_t offset = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const auto entry = standin::parse_index_line(lines[i]);
            ASSERT_TRUE(entry) << lines[i];
            const AccessUnit& unit = units[(first_frame + i) % units.size()];
            EXPECT_EQ(entry->offset, offset);
            EXPECT_EQ(entry->pts_us, unit.pts_us);
            EXPECT_EQ(entry->key, unit.key);
            EXPECT_EQ(bytes.substr(static_cast<std::size_t>(entry->offset),
                                   static_cast<std::size_t>(entry->size)),
                      unit.data);
            offset += entry->size;
        }
        // The running offset must end exactly at the file size: together with the check for each
        // line, this shows that the chunk has no bytes between units or after the last one.
        EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), offset);
        EXPECT_TRUE(standin::parse_index_line(lines.front())->key);
    }

    quarvel::testkit::ScratchDir scratch;
    standin::ServerSettings settings;
    std::unique_ptr<standin::StorageModel> storages;
    std::unique_ptr<standin::CameraRegistry> cameras;
    standin::EventLog events;
    // Declared after the registry, the storage model and the event log, so it is destroyed before
    // them.
    std::unique_ptr<standin::ArchiveWriter> archive;
    std::string camera_id;
    std::vector<AccessUnit> units = sample_units();
    // Frame times are offsets from this one reading, so a test can cover minutes of recording
    // without waiting for them.
    std::int64_t base_ms = standin::now_ms();
};

TEST_F(CorvaneArchive, RecordingStartsWithTheGopKeptBeforeIt) {
    start();
    feed(0, 15);  // not recording: frames 10 to 14 are the current GOP
    EXPECT_TRUE(files(".chunk").empty());
    set_recording(true);
    feed(15, 25);
    archive->tick(wall(25));
    const auto chunks = files(".chunk");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].filename(), std::to_string(wall(10)) + ".chunk");
    expect_consistent(chunks[0], 10, 15);

    // The last frame is at wall(24), only 100 ms before the time asked about, so the period still
    // counts as running and has a duration of -1 instead of a length.
    const auto periods = archive->periods(*cameras->find(camera_id), wall(25));
    ASSERT_EQ(periods.size(), 1u);
    EXPECT_EQ(periods[0].start_ms, wall(10));
    EXPECT_EQ(periods[0].duration_ms, -1);

    // Recording switched off closes the period; the secondary stream goes to its own directory.
    feed(0, 10, 100, StreamKind::secondary);
    // The closed period runs from its first frame to its last, 1400 ms from frame 10 to frame 24.
    // The time of the switch-off does not count.
    set_recording(false);
    archive->tick(wall(26));
    const auto closed = archive->periods(*cameras->find(camera_id), wall(26) + 10'000);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].duration_ms, wall(24) - wall(10));
    ASSERT_EQ(files(".chunk", "low_quality").size(), 1u);
    expect_consistent(files(".chunk", "low_quality")[0], 0, 10);
}

TEST_F(CorvaneArchive, AChunkAMinuteEachStartingWithAKeyFrame) {
    start();
    set_recording(true);
    // At 5 s a frame the key frames are at 0, 50, 100, 125, 175, 225, 250, 300 and 350 s. The one
    // at 50 s is too early to start a chunk, so frame 20 at 100 s does; the next must be at 160 s
    // or later, which gives frame 35 at 175 s, and so on.
    feed(0, 75, 5000);  // 6 minutes 15 s; key frames 0, 10, 20, 25, 35, 45, 50, 60, 70
    archive->tick(wall(75, 5000));
    const auto chunks = files(".chunk");
    // A chunk starts at the first key frame a minute or more after the start of the one before.
    const std::vector<std::size_t> firsts = {0, 20, 35, 50, 70, 75};
    // The last entry of firsts is no chunk but the end of the feed. It lets the loop take the last
    // chunk's length as 75 - 70 = 5 frames.
    ASSERT_EQ(chunks.size(), firsts.size() - 1);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].filename(), std::to_string(wall(firsts[i], 5000)) + ".chunk");
        expect_consistent(chunks[i], firsts[i], firsts[i + 1] - firsts[i]);
    }
}

TEST_F(CorvaneArchive, ADeletedArchiveStartsAgainAtTheNextKeyFrame) {
    start();
    set_recording(true);
    feed(0, 5);
    archive->tick(wall(5));
    fs::remove_all(scratch.path() / "storage" / "5e7e0000-0000-4000-8000-000000000001");
    EXPECT_TRUE(archive->periods(*cameras->find(camera_id), wall(5)).empty());
    // Frames 5 to 9 belong to a GOP whose key frame went with the deleted chunk, so they are
    // dropped and the new chunk holds frames 10 to 14.
    feed(5, 15);
    archive->tick(wall(15));
    const auto chunks = files(".chunk");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].filename(), std::to_string(wall(10)) + ".chunk");
    expect_consistent(chunks[0], 10, 5);
    EXPECT_TRUE(events.since(0).empty());
}

TEST_F(CorvaneArchive, APauseLosesItsFramesAndLeavesAGap) {
    start();
    set_recording(true);
    feed(0, 10);
    archive->tick(wall(10));
    archive->set_paused(true);
    feed(10, 40);  // 3 s lost
    archive->tick(wall(40));
    archive->set_paused(false);
    // The sample wraps at 25, so the key frames near here are 35 and 45. Frames 40 to 44 depend on
    // frame 35, which was lost in the pause, and are dropped with it.
    feed(40, 60);  // resumes at the key frame 45, not with a GOP from the pause
    archive->tick(wall(60));
    const auto periods = archive->periods(*cameras->find(camera_id), wall(60));
    ASSERT_EQ(periods.size(), 2u);
    EXPECT_EQ(periods[0].start_ms, wall(0));
    EXPECT_EQ(periods[0].duration_ms, wall(9) - wall(0));
    EXPECT_EQ(periods[1].start_ms, wall(45));
    EXPECT_EQ(periods[1].duration_ms, -1);
}

TEST_F(CorvaneArchive, ALowStorageLosesOldChunksAndAFullOrFailingOneReportsIt) {
    const fs::path other = camera_dir().parent_path() / "92-61-00-00-00-02";
    fs::create_directories(camera_dir());
    fs::create_directories(other);
    // Each old chunk is one byte with a matching index line. The other camera's chunk is the
    // oldest of the three, yet it belongs to a camera that the registry does not know.
    for (const auto& [dir, start] :
         {std::pair{camera_dir(), 1000}, {camera_dir(), 2000}, {other, 500}}) {
        std::ofstream(dir / (std::to_string(start) + ".chunk")) << "x";
        std::ofstream(dir / (std::to_string(start) + ".index")) << start << " 0 0 1 K\n";
    }
    settings.reserved_space_bytes = std::int64_t{1} << 62;  // never enough room
    start();
    set_recording(true);
    feed(0, 5);
    archive->tick(wall(5));
    // The old chunks went, the camera's own and then the other's; nothing new was written, and
    // the full storage is a storage failure, as a write that fails with ENOSPC is.
    EXPECT_TRUE(files(".chunk").empty());
    EXPECT_FALSE(fs::exists(other / "500.chunk"));
    EXPECT_FALSE(fs::exists(other / "500.index"));
    const auto full = events.since(0);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].type, "storageFailureEvent");
    EXPECT_EQ(full[0].reason, "storageFull");
    EXPECT_EQ(full[0].aggregation_count, 1);
    // At most one a storage every 10 s, however many flushes fail.
    feed(5, 45);
    // Frame times have reached only 4.4 s, within 10 s of the first event. The next feed runs to
    // 14.9 s, which leaves room for a second event but not for a third.
    archive->tick(wall(45));
    EXPECT_EQ(events.since(0).size(), 1u);
    feed(45, 150);
    archive->tick(wall(150));
    EXPECT_EQ(events.since(0).size(), 2u);
    // Emptied in place, so that the failures counted below come only from the second half of the
    // test.
    events = standin::EventLog();

    // A storage that cannot be written: one storage failure event.
    settings.reserved_space_bytes = 0;
    fs::remove_all(scratch.path() / "storage");
    fs::create_directories(camera_dir().parent_path().parent_path());
    // A plain file takes the place of the quality directory, so the camera's directory cannot be
    // created below it. Unlike permission bits, this also stops a test that runs as root.
    std::ofstream(camera_dir().parent_path()) << "not a directory";
    start();
    set_recording(true);
    feed(0, 25);
    const auto failures = events.since(0);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].type, "storageFailureEvent");
    EXPECT_EQ(failures[0].reason, "storageIoError");
}

TEST(CorvaneArchiveIndex, LinesAndSpans) {
    using standin::parse_index_line;
    std::string text;
    standin::append_index_line(text, {1700000000123, 1400000, 0, 512, true});
    standin::append_index_line(text, {1700000000223, 1500000, 512, 40, false});
    EXPECT_EQ(text, "1700000000123 1400000 0 512 K\n1700000000223 1500000 512 40 -\n");
    const auto entry = parse_index_line("1700000000223 1500000 512 40 -");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->wall_ms, 1700000000223);
    EXPECT_EQ(entry->offset, 512);
    EXPECT_FALSE(entry->key);
    // The parser is strict: it refuses a missing, unknown or doubled flag, a negative or
    // non-numeric field, and an extra space between fields or at the end.
    for (const char* bad : {"", "1 2 3 4", "1 2 3 4 X", "1 2 3 4 K ", "1 2 -3 4 K", "a 2 3 4 K",
                            "1  2 3 4 K", "1 2 3 4 KK"}) {
        EXPECT_FALSE(parse_index_line(bad)) << bad;
    }
    // A partial last line (a write cut short) is not read; the line before it is.
    const std::pair<std::int64_t, std::int64_t> span{1700000000123, 1700000000223};
    // The first argument gives the start of the span and the second its end. The flag says whether
    // the second begins at a line start.
    EXPECT_EQ(standin::index_wall_span(text, text + "1700000000323 16", true), span);
    // A tail read from the middle of the file: its cut first line is skipped.
    EXPECT_EQ(standin::index_wall_span(text, text.substr(25), false), span);
    // The first line is 30 bytes long with its line end. From byte 25 the whole second line is
    // still there after the cut one; from byte 31 the second line is itself the cut one and
    // nothing is left to read; byte 30 is exactly its start.
    EXPECT_FALSE(standin::index_wall_span(text, text.substr(31), false));
    EXPECT_EQ(standin::index_wall_span(text, text.substr(30), true)->second, 1700000000223);
    EXPECT_FALSE(standin::index_wall_span("1700000000123 14", "1700000000123 14", true));
    EXPECT_EQ(standin::archive_file_start("/a/1700000000123.chunk", ".chunk"), 1700000000123);
    EXPECT_EQ(standin::archive_file_start("/a/1700000000123.index", ".chunk"), -1);
    EXPECT_EQ(standin::archive_file_start("/a/17x.chunk", ".chunk"), -1);
}

TEST(CorvaneArchiveIndex, ChunksMergeIntoPeriods) {
    using standin::merge_chunks;
    // (first, last frame) pairs.
    const auto periods = merge_chunks({{1000, 61000}, {61000, 121000}, {200000, 230000}}, false, 0);
    ASSERT_EQ(periods.size(), 2u);
    EXPECT_EQ(periods[0].start_ms, 1000);
    EXPECT_EQ(periods[0].duration_ms, 120000);
    EXPECT_EQ(periods[1].start_ms, 200000);
    EXPECT_EQ(periods[1].duration_ms, 30000);

    // With the flag set, the last period is open only while its last frame is recent: 500 ms old
    // gives -1, 55 s old gives the plain length of 4000.
    EXPECT_EQ(merge_chunks({{1000, 5000}}, true, 5500).back().duration_ms, -1);
    EXPECT_EQ(merge_chunks({{1000, 5000}}, true, 60000).back().duration_ms, 4000);
    EXPECT_TRUE(merge_chunks({}, true, 0).empty());
}

}  // namespace
