/*
 * Checks byte_string_literal against a table of inputs and expected texts in the style of Python's
 * bytes literals, including the choice of quotes and the escapes.
 */
#include "quarvel/api/byte_string_literal.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(ByteStringLiteral, ShowsBytesAsTheLogExpectsThem) {
    struct Case {
        std::string bytes;
        std::string shown;
    };
    // The NUL case gives its length of 7, as a plain literal would end at the NUL.
    const Case cases[] = {
        {"", "b''"},
        {"{\"error\": \"0\"}", "b'{\"error\": \"0\"}'"},
        {"it's", "b\"it's\""},
        {"it's \"x\"", "b'it\\'s \"x\"'"},
        {"a\\b", "b'a\\\\b'"},
        {"t\tn\nr\r", "b't\\tn\\nr\\r'"},
        {std::string("nul\0end", 7), "b'nul\\x00end'"},
        {"\x7f\x1b", "b'\\x7f\\x1b'"},
        {"caf\xc3\xa9", "b'caf\\xc3\\xa9'"},
        {"~ !", "b'~ !'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(byte_string_literal(c.bytes), c.shown) << c.shown;
    }
}

}  // namespace
}  // namespace quarvel
