#pragma once
// The number conventions of every message: whole numbers plainly, fractional numbers in
// their shortest exact form (a whole-valued one with ".0"), truth values as True/False.

#include <string>

namespace quarvel {

std::string format_number(long long value);
std::string format_number(double value);
std::string format_bool(bool value);

// Rounds to a whole number, halves to even (92.5 gives 92). Values beyond the range of
// long long give its nearest end, NaN gives 0: figures from the box may be anything.
long long round_half_even(double value);

// Whole-number arithmetic on figures from the box or the server: a result beyond the range
// of long long gives its nearest end instead of undefined behaviour.
long long saturating_add(long long a, long long b);
long long saturating_sub(long long a, long long b);
long long saturating_mul(long long a, long long b);

}  // namespace quarvel
