// The stand-in's MPEG-TS demuxer on a real stream (25 frames of 64x48 H.264 at 10 fps, a key frame
// every 10, made by ffmpeg): whole access units with their timestamps and key flags, however the
// bytes arrive, and nothing worse than dropped frames from garbage or oversized PES.
#include "support/test_support.h"
#include "ts_demuxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using standin::AccessUnit;
using standin::TsDemuxer;

const std::string& sample_ts() {
    static const std::string bytes = quarvel::testkit::read_file(
        std::string(QUARVEL_SOURCE_DIR) + "/tests/support/media/testsrc_64x48_25f_gop10.ts");
    return bytes;
}

struct Collected {
    std::vector<AccessUnit> units;
    TsDemuxer::Sink sink() {
        return [this](AccessUnit&& unit) { units.push_back(std::move(unit)); };
    }
};

std::vector<AccessUnit> demux_in_pieces(const std::string& bytes, std::size_t piece) {
    Collected collected;
    TsDemuxer demuxer(collected.sink());
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
        demuxer.feed(std::string_view(bytes).substr(i, piece));
    }
    demuxer.finish();
    return collected.units;
}

void expect_sample_frames(const std::vector<AccessUnit>& units) {
    ASSERT_EQ(units.size(), 25u);
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].key, i % 10 == 0) << "frame " << i;
        EXPECT_EQ(units[i].dts_us, units[i].pts_us) << "frame " << i;
        if (i > 0) {
            EXPECT_EQ(units[i].pts_us - units[i - 1].pts_us, 100'000) << "frame " << i;
        }
        // Annex B, starting with a start code.
        ASSERT_GE(units[i].data.size(), 4u);
        EXPECT_TRUE(units[i].data.starts_with(std::string("\0\0\0\1", 4)) ||
                    units[i].data.starts_with(std::string("\0\0\1", 3)));
    }
    EXPECT_EQ(units[0].pts_us, 1'400'000);  // 126000 ticks of 90 kHz
}

TEST(CorvaneTsDemuxer, ReadsTheAccessUnitsOfARealStreamInPiecesOfAnySize) {
    const auto whole = demux_in_pieces(sample_ts(), sample_ts().size());
    expect_sample_frames(whole);
    // One byte at a time splits every packet at every byte boundary.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{188}, std::size_t{189}, std::size_t{4096}}) {
        SCOPED_TRACE(piece);
        const auto units = demux_in_pieces(sample_ts(), piece);
        ASSERT_EQ(units.size(), whole.size());
        for (std::size_t i = 0; i < units.size(); ++i) {
            EXPECT_EQ(units[i].data, whole[i].data);
            EXPECT_EQ(units[i].pts_us, whole[i].pts_us);
        }
    }
}

TEST(CorvaneTsDemuxer, SurvivesGarbage) {
    std::mt19937 random(7);
    std::string noise(64 * 1024, '\0');
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    // Noise alone, noise full of sync bytes, and noise around and inside the real stream.
    Collected collected;
    TsDemuxer demuxer(collected.sink());
    demuxer.feed(noise);
    demuxer.feed(std::string(10'000, '\x47'));
    demuxer.finish();
    EXPECT_TRUE(collected.units.empty());

    const std::string& ts = sample_ts();
    const std::size_t middle = 188 * 40;
    const std::string mixed = noise.substr(0, 1000) + ts.substr(0, middle) + noise.substr(0, 333) +
                              ts.substr(middle) + noise.substr(5000, 2000);
    const auto units = demux_in_pieces(mixed, 1000);
    // At most the frames that the noise cut into are lost; the others come out whole.
    EXPECT_GE(units.size(), 23u);
    EXPECT_LE(units.size(), 25u);
    const auto whole = demux_in_pieces(ts, ts.size());
    for (const auto& unit : units) {
        const auto same = std::find_if(whole.begin(), whole.end(), [&](const AccessUnit& w) {
            return w.pts_us == unit.pts_us;
        });
        ASSERT_NE(same, whole.end());
        if (unit.data.size() == same->data.size()) {
            EXPECT_EQ(unit.data, same->data);
        }
    }
}

TEST(CorvaneTsDemuxer, DropsAPesOverTheCap) {
    const auto whole = demux_in_pieces(sample_ts(), sample_ts().size());
    std::size_t biggest = 0;
    for (const auto& unit : whole) {
        biggest = std::max(biggest, unit.data.size());
    }
    // The cap counts the PES header too: the biggest frame no longer fits.
    Collected collected;
    TsDemuxer demuxer(collected.sink(), biggest);
    demuxer.feed(sample_ts());
    demuxer.finish();
    EXPECT_GE(demuxer.counters().oversized, 1u);
    EXPECT_EQ(collected.units.size() + demuxer.counters().oversized, whole.size());
    for (const auto& unit : collected.units) {
        EXPECT_LT(unit.data.size(), biggest);
    }
}

TEST(CorvaneTsDemuxer, KeyFramesAreTheAccessUnitsWithAnIdrSlice) {
    using standin::has_idr_slice;
    const std::string aud("\0\0\0\1\x09\xf0", 6);
    EXPECT_TRUE(has_idr_slice(aud + std::string("\0\0\1\x67\0\0\1\x68\0\0\1\x65\x88", 13)));
    EXPECT_FALSE(has_idr_slice(aud + std::string("\0\0\1\x41\x9a", 5)));
    // The first slice decides: an IDR-looking byte pattern inside picture data does not count.
    EXPECT_FALSE(has_idr_slice(aud + std::string("\0\0\1\x41\x9a\0\0\1\x65", 9)));
    EXPECT_FALSE(has_idr_slice(""));
}

}  // namespace
