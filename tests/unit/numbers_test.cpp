#include "quarvel/core/numbers.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(FormatNumber, FractionalNumbersUseTheirShortestExactForm) {
    struct Case {
        double value;
        const char* text;
    };
    for (auto [value, text] :
         std::initializer_list<Case>{{3.0, "3.0"},
                                     {0.1, "0.1"},
                                     {0.2 + 0.1, "0.30000000000000004"},
                                     {-2.5, "-2.5"},
                                     {0.0, "0.0"},
                                     {999.0, "999.0"},
                                     {1e16, "1e+16"},
                                     {1234567890123456.0, "1234567890123456.0"},
                                     {0.0001, "0.0001"},
                                     {0.00001, "1e-05"},
                                     {1.5e-7, "1.5e-07"},
                                     {1e22, "1e+22"},
                                     {123.456, "123.456"}}) {
        EXPECT_EQ(format_number(value), text) << text;
    }
    EXPECT_EQ(format_number(42LL), "42");
    EXPECT_EQ(format_bool(true), "True");
    EXPECT_EQ(format_bool(false), "False");
}

TEST(RoundHalfEven, HalvesGoToTheEvenNeighbour) {
    EXPECT_EQ(round_half_even(92.5), 92);
    EXPECT_EQ(round_half_even(93.5), 94);
    EXPECT_EQ(round_half_even(0.925 * 100), 92);
    EXPECT_EQ(round_half_even(50.0), 50);
    EXPECT_EQ(round_half_even(50.49), 50);
    EXPECT_EQ(round_half_even(50.51), 51);
    EXPECT_EQ(round_half_even(-0.5), 0);
    EXPECT_EQ(round_half_even(-1.5), -2);
}

}  // namespace
}  // namespace quarvel
