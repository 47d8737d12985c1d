/*
 * Checks that form values keep ASCII letters, digits and _ . - ~ as they are, turn a space into
 * '+' and the other bytes tried into %XX with uppercase digits, and that fields are joined in the
 * order given.
 */
#include "quarvel/api/form_encoding.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(FormEncoding, EncodesValuesByteByByte) {
    struct Case {
        std::string value;
        std::string encoded;
    };
    const Case cases[] = {
        {"admin", "admin"},           {"p ss&word", "p+ss%26word"},
        {"AZaz09_.-~", "AZaz09_.-~"}, {"*+/=?%#", "%2A%2B%2F%3D%3F%25%23"},
        {"caf\xc3\xa9", "caf%C3%A9"}, {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(form_encode_value(c.value), c.encoded) << c.value;
    }
}

TEST(FormEncoding, JoinsFieldsInOrder) {
    EXPECT_EQ(form_encode({{"username", "ad min"}, {"password", "a&b=c"}}),
              "username=ad+min&password=a%26b%3Dc");
}

}  // namespace
}  // namespace quarvel
