#include "quarvel/api/json_reply.h"

#include <gtest/gtest.h>

#include "quarvel/core/platform_errors.h"

namespace quarvel {
namespace {

using nlohmann::json;

TEST(JsonReply, ConvertsValuesToIntegers) {
    struct Case {
        json value;
        long long expected;
    };
    const Case cases[] = {
        {json(0), 0},
        {json("0"), 0},
        {json(" 42\n"), 42},
        {json("+7"), 7},
        {json("-1"), -1},
        {json(1500.9), 1500},
        {json(-2.5), -2},
        {json(1700000000123LL), 1700000000123LL},
        {json("9223372036854775807"), 9223372036854775807LL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_integer(c.value), c.expected) << c.value.dump();
    }
}

TEST(JsonReply, RefusesValuesThatAreNoWholeNumbers) {
    for (const json& value :
         {json("abc"), json(""), json("1.5"), json("1e3"), json("+-1"), json("9223372036854775808"),
          json(nullptr), json(true), json::array(), json(18446744073709551615ULL)}) {
        EXPECT_THROW(json_integer(value), ValueError) << value.dump();
    }
}

TEST(JsonReply, MissingMembersAndWrongKindsHaveTheirOwnErrors) {
    json reply = {{"token", "abc"}, {"count", 3}};
    EXPECT_EQ(json_text_member(reply, "token"), "abc");
    try {
        json_member(reply, "cameras");
        FAIL() << "no KeyError";
    } catch (const KeyError& error) {
        EXPECT_EQ(error.key(), "cameras");
    }
    EXPECT_THROW(json_text_member(reply, "count"), ValueError);
    EXPECT_THROW(json_member(json::array(), "token"), ValueError);
    EXPECT_THROW(json_list(reply, "cameras"), ValueError);
    EXPECT_THROW(parse_json_reply("{\"a\": "), nlohmann::json::parse_error);
    EXPECT_THROW(parse_json_reply("\"caf\xe9\""), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace quarvel
