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

TEST(Quoted, EscapesEveryControlCharacterFromOutside) {
    struct Case {
        std::string text;
        std::string shown;
    };
    std::vector<Case> cases = {
        {"\x1b]0;owned\x07 title", "'\\x1b]0;owned\\x07 title'"},
        {"\x1b[31mred", "'\\x1b[31mred'"},
        {"ok\rFAKE", "'ok\\rFAKE'"},
        {std::string("nul\0end", 7), "'nul\\x00end'"},
        {"del\x7f", "'del\\x7f'"},
        // C1 in UTF-8 (U+009B) and as a byte of no UTF-8 character: CSI either way.
        {"csi\xc2\x9b"
         "31m",
         "'csi\\x9b31m'"},
        {"csi\x9b"
         "31m",
         "'csi\\x9b31m'"},
        {"\xc2\x80\xc2\x9f", "'\\x80\\x9f'"},
        // A truncated character: its stray continuation byte is C1, its lead byte controls nothing.
        {"\xe2\x9b", "'\xe2\\x9b'"},
        // Printable neighbours stay.
        {"\xc2\xa0nbsp \xe2\x9b\x94", "'\xc2\xa0nbsp \xe2\x9b\x94'"},
        {"\xff", "'\xff'"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(quoted(text), shown) << shown;
    }
}

}  // namespace
}  // namespace quarvel
