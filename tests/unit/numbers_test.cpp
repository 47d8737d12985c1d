/*
 * Pins the text that numbers and booleans turn into, and integer results that must stay within
 * long long. Doubles print with the fewest digits that read back as the same value, halves round
 * to the even side, and results too large or too small stop at the nearer end of the range instead
 * of wrapping. The checks share no state, so a new edge case is one more row or line.
 */
#include "quarvel/core/numbers.h"

#include <gtest/gtest.h>

#include <limits>

namespace quarvel {
namespace {

TEST(FormatNumber, FractionalNumbersUseTheirShortestExactForm) {
    struct Case {
        double value;
        const char* text;
    };
    // The rows sit on both sides of the switch to an exponent: 1234567890123456.0 and 0.0001 stay
    // fixed, 1e16 and 0.00001 do not. A whole number in fixed form keeps its ".0".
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
    // 0.925 has no exact double, but the product rounds to exactly 92.5, so it is a true half and
    // goes down to 92.
    EXPECT_EQ(round_half_even(0.925 * 100), 92);
    EXPECT_EQ(round_half_even(50.0), 50);
    EXPECT_EQ(round_half_even(50.49), 50);
    EXPECT_EQ(round_half_even(50.51), 51);
    EXPECT_EQ(round_half_even(-0.5), 0);
    EXPECT_EQ(round_half_even(-1.5), -2);
}

TEST(RoundHalfEven, ValuesBeyondTheRangeGiveItsEnds) {
    constexpr long long MAX = std::numeric_limits<long long>::max();
    constexpr long long MIN = std::numeric_limits<long long>::min();
    EXPECT_EQ(round_half_even(1e300), MAX);
    // This is 2^63, one more than MAX. MAX itself has no exact double, so a range check that
    // compares against MAX converted to double must treat equality as out of range.
    EXPECT_EQ(round_half_even(9223372036854775808.0), MAX);
    EXPECT_EQ(round_half_even(-1e300), MIN);
    EXPECT_EQ(round_half_even(std::numeric_limits<double>::infinity()), MAX);
    EXPECT_EQ(round_half_even(std::numeric_limits<double>::quiet_NaN()), 0);
    // -2^63 is exactly MIN, so this value is in range and converts without clamping.
    EXPECT_EQ(round_half_even(-9223372036854775808.0), MIN);
}

TEST(SaturatingArithmetic, OverflowGivesTheNearestEnd) {
    constexpr long long MAX = std::numeric_limits<long long>::max();
    constexpr long long MIN = std::numeric_limits<long long>::min();
    struct Case {
        long long (*op)(long long, long long);
        long long a, b, result;
    };
    // MAX + MIN is -1 and must not be clamped. 0 - MIN and MIN * -1 both come to 2^63, one past
    // MAX, although neither operand looks large in the usual sense.
    for (const auto& [op, a, b, result] : std::initializer_list<Case>{
             {saturating_add, 2, 3, 5},
             {saturating_add, MAX, 1, MAX},
             {saturating_add, MIN, -1, MIN},
             {saturating_add, MAX, MIN, -1},
             {saturating_sub, 2, 3, -1},
             {saturating_sub, MIN, 1, MIN},
             {saturating_sub, 0, MIN, MAX},
             {saturating_sub, MAX, -1, MAX},
             {saturating_mul, 4, -5, -20},
             {saturating_mul, MAX / 2, 4, MAX},
             {saturating_mul, MIN, -1, MAX},
             {saturating_mul, MIN / 2, 3, MIN},
             {saturating_mul, -(MAX / 2), 1000, MIN},
         }) {
        EXPECT_EQ(op(a, b), result) << a << ", " << b;
    }
}

}  // namespace
}  // namespace quarvel
