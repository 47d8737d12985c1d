/*
 * Pins how replies are parsed and how typed values are taken out of them. Text first goes through
 * parse_json_reply, which reports malformed and too deeply nested bodies with the same exception
 * type; the accessors then tell a missing member from a value of the wrong kind.
 */
#include "quarvel/api/json_reply.h"

#include <gtest/gtest.h>

#include "quarvel/core/platform_errors.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using nlohmann::json;

TEST(JsonReply, ConvertsValuesToIntegers) {
    struct Case {
        json value;
        long long expected;
    };
    // Fractional JSON numbers are cut toward zero, so 1500.9 gives 1500 and -2.5 gives -2. Texts
    // may carry a sign and surrounding blanks.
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
    // A text with a fraction is refused although a number with one is accepted. The two long
    // values lie beyond long long: 2^63 as text and 2^64 - 1 as an unsigned number.
    for (const json& value :
         {json("abc"), json(""), json("1.5"), json("1e3"), json("+-1"), json("9223372036854775808"),
          json(nullptr), json(true), json::array(), json(18446744073709551615ULL)}) {
        EXPECT_THROW(json_integer(value), ValueError) << value.dump();
    }
}

TEST(JsonReply, MissingMembersAndWrongKindsHaveTheirOwnErrors) {
    json reply = {{"token", "abc"}, {"count", 3}};
    EXPECT_EQ(json_text_member(reply, "token"), "abc");
    EXPECT_EQ(testkit::thrown<KeyError>([&] { json_member(reply, "cameras"); })->key(), "cameras");
    EXPECT_THROW(json_text_member(reply, "count"), ValueError);
    EXPECT_THROW(json_member(json::array(), "token"), ValueError);
    // A list that is missing is a ValueError here, unlike the KeyError of json_member.
    EXPECT_THROW(json_list(reply, "cameras"), ValueError);
    EXPECT_THROW(parse_json_reply("{\"a\": "), nlohmann::json::parse_error);
    // The byte E9 without continuation bytes is not valid UTF-8, and 7e3170 is beyond the range of
    // a double; both must surface as parse_error.
    EXPECT_THROW(parse_json_reply("\"caf\xe9\""), nlohmann::json::parse_error);
    EXPECT_THROW(parse_json_reply("[{\"id\": 7e3170}]"), nlohmann::json::parse_error);
}

// Arrays or objects `levels` deep, with `inner` at the bottom.
std::string nested(int levels, char open, const std::string& inner = "") {
    std::string text;
    for (int i = 0; i < levels; ++i) {
        text += open;
        text += open == '{' ? "\"k\": " : "";
    }
    // An object needs a value after its last key, so the bottom is 0 and `inner` is ignored: two
    // levels give {"k": {"k": 0}}. Arrays may stay empty, as in [[]].
    text += open == '{' && levels > 0 ? "0" : inner;
    text.append(levels, open == '[' ? ']' : '}');
    return text;
}

TEST(JsonReply, NestingBeyondTheLimitIsAnInvalidReply) {
    const int limit = MAX_JSON_REPLY_DEPTH;
    struct Case {
        std::string body;
        bool accepted;
    };
    const Case cases[] = {
        {nested(limit, '['), true},
        {nested(limit, '{'), true},
        {nested(limit + 1, '['), false},
        {nested(limit + 1, '{'), false},
        {nested(100000, '['), false},
        {"{\"token\": \"abc\", \"x\": " + nested(100000, '[') + "}", false},
        // Brackets inside texts, also after an escaped quote, do not count.
        {nested(limit, '[', "\"" + std::string(200, '[') + "\\\"{{{\""), true},
        // Closing brackets of a broken text do not make room for deeper nesting.
        {std::string(1000, ']') + nested(limit + 1, '['), false},
    };
    for (const auto& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(parse_json_reply(c.body)) << c.body.substr(0, 80);
        } else {
            SCOPED_TRACE(c.body.substr(0, 80));
            auto error = testkit::thrown<json::parse_error>([&] { parse_json_reply(c.body); });
            // The 64 is spelled out here, so a change of MAX_JSON_REPLY_DEPTH also needs a change
            // of this text.
            EXPECT_NE(std::string(error->what()).find("nested deeper than 64 levels"),
                      std::string::npos)
                << error->what();
        }
    }
}

}  // namespace
}  // namespace quarvel
