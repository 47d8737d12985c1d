#include "quarvel/core/quoted.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(Quoted, ChoosesTheQuoteAndEscapes) {
    struct Case {
        std::string text;
        std::string shown;
    };
    std::vector<Case> cases = {
        {"quarvel.log", "'quarvel.log'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"C:\\dir\\file", "'C:\\\\dir\\\\file'"},
        {"a\nb\rc\td", "'a\\nb\\rc\\td'"},
        {std::string("bell\x07", 5), "'bell\\x07'"},
        {"Grüße", "'Grüße'"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(quoted(text), shown);
    }
}

}  // namespace
}  // namespace quarvel
