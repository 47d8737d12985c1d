#include "quarvel/core/base64.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(Base64, EncodesWithPadding) {
    // RFC 4648's test vectors, and bytes that are not text.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe\x80\x7f", 5), "AP/+gH8="},
        {"[settings]\nkey=a b\n", "W3NldHRpbmdzXQprZXk9YSBiCg=="},
    };
    for (const auto& [bytes, encoded] : cases) {
        EXPECT_EQ(base64(bytes), encoded) << bytes;
    }
}

}  // namespace
}  // namespace quarvel
