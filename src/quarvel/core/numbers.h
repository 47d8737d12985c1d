#pragma once
// The number conventions of every message: whole numbers plainly, fractional numbers in
// their shortest exact form (a whole-valued one with ".0"), truth values as True/False.

#include <string>

namespace quarvel {

std::string format_number(long long value);
std::string format_number(double value);
std::string format_bool(bool value);

// Rounds to a whole number, halves to even (92.5 gives 92).
long long round_half_even(double value);

}  // namespace quarvel
