#pragma once
// The \w and \d classes of the reader-line patterns for any code point, with the meaning
// the regex engine gives them in Unicode mode (\w: letters, numbers and the underscore;
// \d: decimal digits of any script).

namespace quarvel {

bool _is_regex_word_char(char32_t code_point);

// The value 0-9 of a decimal digit of any script, or -1 for a code point that is none.
int _regex_digit_value(char32_t code_point);

}  // namespace quarvel
