/*
 * Pins two parsers that turn size texts into bytes: a strict one for meminfo values, which wants
 * digits, exactly one blank and a known unit, and a lenient one for df, which takes blanks,
 * fractions and a bare number. Texts outside these forms must raise ValueError.
 */
#include "quarvel/inspection/human_readable_size.h"

#include <gtest/gtest.h>

#include "quarvel/core/platform_errors.h"

namespace quarvel {
namespace {

TEST(MeminfoSize, WholeNumberBlankAndUnit) {
    EXPECT_EQ(meminfo_size_to_bytes("1016232 kB"), 1040621568LL);
    EXPECT_EQ(meminfo_size_to_bytes("0 kB"), 0LL);
    EXPECT_EQ(meminfo_size_to_bytes("3 MB"), 3LL * 1048576);
    EXPECT_EQ(meminfo_size_to_bytes("2 GB"), 2LL * 1073741824);
    // The last two overflow at different steps: the first number exceeds long long by itself,
    // while 9007199254740993 fits and only its product with 2^30 does not.
    for (std::string bad :
         {"1016232", "1016232 ", "1016232  kB", "1016232 KB", "1016232 kb", "1.5 kB", "-1 kB", "kB",
          " 1 kB", "1 kB ", "1 TB", "", "x kB", "99999999999999999999 kB", "9007199254740993 GB"}) {
        EXPECT_THROW(meminfo_size_to_bytes(bad), ValueError) << bad;
    }
}

TEST(DfSize, PlainBytesOrScaledDecimal) {
    struct Case {
        std::string text;
        long long bytes;
    };
    // Fractions of a byte are cut off: 0.001k is 1.024 and gives 1.
    std::vector<Case> cases = {
        {"62725623808", 62725623808LL},
        {"  4096 ", 4096},
        {"0", 0},
        {"1.5k", 1536},
        {"1.5 k", 1536},
        {"2M", 2097152},
        {"0.5G", 536870912},
        {"1.25", 1},
        {"7 B", 7},
        {"7 kB", 7},  // only k, M and G scale
        {"1.", 1},
        {"0.001k", 1},
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(df_size_to_bytes(text), bytes) << text;
    }
    for (std::string bad : {"", "-", "abc", "1.2.3", ".", "1,5G", "-5", "1 2", "5G!",
                            "99999999999999999999", "99999999999G"}) {
        EXPECT_THROW(df_size_to_bytes(bad), ValueError) << bad;
    }
}

}  // namespace
}  // namespace quarvel
