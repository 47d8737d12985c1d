// Reading a recording from a position (testbed/corvane/archive_cursor) on hand-written chunks and
// indexes: where playback starts, the frames' bytes and timestamps, the step into the next chunk,
// and lines that the writer appends while the cursor reads (a partial line waits).
#include "archive_cursor.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class CorvaneArchiveCursor : public ::testing::Test {
protected:
    // Appends one frame "F{wall}" to the chunk {start}.chunk and its line to {start}.index.
    void add(std::int64_t start, std::int64_t wall, bool key, bool whole_line = true) {
        const fs::path chunk = scratch.path() / (std::to_string(start) + ".chunk");
        const std::string data = "F" + std::to_string(wall);
        const auto offset = fs::exists(chunk) ? static_cast<std::int64_t>(fs::file_size(chunk)) : 0;
        std::ofstream(chunk, std::ios::app | std::ios::binary) << data;
        std::string line = std::to_string(wall) + " " + std::to_string(wall * 1000) + " " +
                           std::to_string(offset) + " " + std::to_string(data.size()) +
                           (key ? " K\n" : " -\n");
        if (!whole_line) {
            line.pop_back();
        }
        std::ofstream(scratch.path() / (std::to_string(start) + ".index"),
                      std::ios::app | std::ios::binary)
            << line;
    }

    void SetUp() override {
        for (const auto& [wall, key] : std::vector<std::pair<int, bool>>{
                 {1000, true}, {1033, false}, {1066, false}, {1100, true}, {1133, false}}) {
            add(1000, wall, key);
        }
        add(2000, 2000, true);
        add(2000, 2033, false);
    }

    std::vector<std::string> read_all(standin::ArchiveCursor& cursor) {
        std::vector<std::string> frames;
        while (const auto unit = cursor.next()) {
            EXPECT_EQ("F" + std::to_string(unit->pts_us / 1000), unit->data);
            frames.push_back(unit->data + (unit->key ? "K" : ""));
        }
        return frames;
    }

    std::optional<standin::ArchiveCursor> open(std::int64_t pos) {
        return standin::ArchiveCursor::open({scratch.path() / "missing", scratch.path()}, pos);
    }

    quarvel::testkit::ScratchDir scratch;
};

TEST_F(CorvaneArchiveCursor, StartsAtTheKeyFrameAtOrBeforeThePosition) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {1070, "F1000K"},                   // between key frames
        {1100, "F1100K"}, {500, "F1000K"},  // before the recording
        {1500, "F2000K"},                   // in a gap: the next chunk
        {2033, "F2000K"},
    };
    for (const auto& [pos, first] : cases) {
        auto cursor = open(pos);
        ASSERT_TRUE(cursor) << pos;
        EXPECT_EQ(read_all(*cursor).at(0), first) << pos;
    }
    EXPECT_FALSE(open(2034)) << "nothing recorded at or after it";
}

TEST_F(CorvaneArchiveCursor, GoesOnIntoTheNextChunkAndFollowsWhatIsStillWritten) {
    auto cursor = open(1070);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(read_all(*cursor), (std::vector<std::string>{"F1000K", "F1033", "F1066", "F1100K",
                                                           "F1133", "F2000K", "F2033"}));
    add(2000, 2066, false, false);
    EXPECT_FALSE(cursor->next()) << "a partial line";
    std::ofstream(scratch.path() / "2000.index", std::ios::app) << "\n";
    add(2000, 2100, false);
    EXPECT_EQ(read_all(*cursor), (std::vector<std::string>{"F2066", "F2100"}));
}

}  // namespace
