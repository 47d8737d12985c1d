/*
 * Runs text lines through DorvikLinePatterns and through a reference matcher built on a regex
 * engine, and demands the same kind, text group and timestamp digits from both. A table of
 * hand-picked lines also states the expected result itself, while the two random tests rely on the
 * comparison alone. Each test keeps one pair of matchers for all its lines, so anything carried
 * over from one line to the next would show up as a difference. The last test checks the character
 * helpers directly, by code point.
 */
#include "quarvel/load/dorvik_line_patterns.h"

// pcre2.h needs this defined before it is included: 8 maps its generic names to the functions that
// work on bytes, which is what UTF-8 text requires.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>

#include "quarvel/core/utf8.h"
#include "quarvel/load/regex_char_classes.h"
#include "support/lib/dorvik_reference_matcher.h"

namespace quarvel {
namespace {

using testkit::DorvikReferenceMatcher;

// Copies the group into an owned string, so that it compares with and prints beside the
// std::string values of the tests.
std::string group_of(const DorvikLineMatch& match) {
    return std::string(match.group);
}

// Compares the matcher with the engine on one line; false when they differ.
::testing::AssertionResult same_as_engine(DorvikLinePatterns& patterns,
                                          DorvikReferenceMatcher& reference,
                                          std::string_view line) {
    DorvikReferenceMatcher::Result expected = reference.match(line);
    // The reference may leave a line undecided. That counts as agreement, because there is no
    // answer to compare with, and the matcher is not run on the line at all.
    if (!expected.decided) {
        return ::testing::AssertionSuccess();
    }
    DorvikLineMatch actual = patterns.match(line);
    // The digits are compared for every kind, so a warning or summary must also report the same
    // timestamp text as the engine.
    if (actual.kind != expected.kind || group_of(actual) != expected.group ||
        std::string(actual.timestamp_digits) != expected.timestamp) {
        return ::testing::AssertionFailure()
               << "line [" << line << "]: engine kind " << static_cast<int>(expected.kind)
               << " group [" << expected.group << "] timestamp [" << expected.timestamp
               << "], matcher kind " << static_cast<int>(actual.kind) << " group ["
               << group_of(actual) << "] timestamp [" << actual.timestamp_digits << "]";
    }
    // strtoll reads ASCII digits only. For digits of other scripts just the text is compared here;
    // their numeric value is covered by the table, where Arabic-Indic one and two must give 12.
    if (actual.kind == DorvikLineKind::frame && _is_ascii(expected.timestamp)) {
        // Whole numbers of up to 18 digits always fit; longer ones are checked digit by digit.
        const std::string& digits = expected.timestamp;
        // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
        // make a good number look too large. For 99999999999999999999 it sets ERANGE, fits becomes
        // false, and the matcher's value is then not compared, only its flag.
        errno = 0;
        long long value = std::strtoll(digits.c_str(), nullptr, 10);
        bool fits = errno != ERANGE;
        if (actual.timestamp_fits != fits || (fits && actual.timestamp != value)) {
            return ::testing::AssertionFailure() << "line [" << line << "]: timestamp " << digits
                                                 << " read as " << actual.timestamp;
        }
    }
    return ::testing::AssertionSuccess();
}

// The id ends at the '&', which gives live007. The random splicing test reuses this line, so it
// has to stay a valid frame line.
constexpr const char* FRAME_LINE =
    "2024-05-02 10:11:12.345678 rtsps://10.0.3.2:7001/6c0e1f64-0b5a-4b7e-9d0c-3a2f1e5d7c91"
    "?quarvel_stream_id=live007&stream=0 frame 1234, size 35210 bytes, timestamp "
    "1714644672123456 us";

// Text before "Total bitrate" and a decimal point in the bitrate are both required for a summary;
// the table has a failing line for each.
constexpr const char* SUMMARY_LINE =
    "2024-05-02 10:11:13 Total bitrate 12.34 MBit/s, working sessions 40, failed 0, bytes "
    "read 123456789";

struct Case {
    const char* name;
    std::string line;
    DorvikLineKind kind;
    std::string group;  // message, stream_id or failed
    // For a frame, nullopt means that the number does not fit 64 bits. For other kinds the field
    // is not checked.
    std::optional<std::int64_t> timestamp = std::nullopt;
};

// The table fixes the precedence: a warning mark with its blank wins over a complete frame line,
// and the last such mark starts the message. Without the blank after the colon it is no warning,
// and the rest of the line is judged as usual.
TEST(DorvikLinePatterns, TrickyLinesMeanWhatTheEngineSays) {
    using K = DorvikLineKind;
    // Held as a std::string because a row appends a warning to it, and two character pointers
    // cannot be joined with +.
    const std::string frame = FRAME_LINE;
    // An id needs text before its mark and at least one character between itself and "timestamp".
    // In "xquarvel_stream_id=abtimestamp 5 us" the id therefore gives back its b and is "a"; with
    // only "a" there, nothing is left to give back and the line is unrecognized. When a mark
    // occurs several times, the last one that completes the pattern counts, so "timestamp 5 us
    // timestamp x us" yields 5.
    const std::vector<Case> cases = {
        {"frame", frame, K::frame, "live007", 1714644672123456},
        {"warning inside a frame line", frame + " WARNING: slow reader", K::warning, "slow reader"},
        {"last of two warnings", "a WARNING: one WARNING: two", K::warning, "two"},
        {"warning at the very start", "WARNING: x", K::warning, "x"},
        {"empty warning message", "foo WARNING: ", K::warning, ""},
        {"warning without its blank", "WARNING:x quarvel_stream_id=a b timestamp 1 us", K::frame,
         "a", 1},
        {"summary", SUMMARY_LINE, K::summary, "0"},
        {"summary with failures",
         "x Total bitrate 1.0 MBit/s, working sessions 3, failed 2, "
         "bytes read 9",
         K::summary, "2"},
        {"bitrate without a decimal point",
         "x Total bitrate 12 MBit/s, working sessions 3, failed 2, bytes read 9", K::unrecognized,
         ""},
        {"summary at the line start",
         "Total bitrate 1.0 MBit/s, working sessions 3, failed 2, "
         "bytes read 9",
         K::unrecognized, ""},
        {"last usable of two summaries",
         "x Total bitrate 1.0 MBit/s, working sessions 3, failed 2, bytes read 9 Total bitrate "
         "1.0 MBit/s, working sessions 3, failed 0, bytes read 9",
         K::summary, "0"},
        {"second summary broken",
         "x Total bitrate 1.0 MBit/s, working sessions 3, failed 2, "
         "bytes read 9 Total bitrate 1 MBit/s",
         K::summary, "2"},
        {"two ids: the later one",
         "x quarvel_stream_id=live001 quarvel_stream_id=live002 "
         "timestamp 5 us",
         K::frame, "live002", 5},
        {"two ids: the later one lies after the timestamp",
         "x quarvel_stream_id=live001 timestamp 5 us quarvel_stream_id=live002", K::frame,
         "live001", 5},
        {"id at the line start", "quarvel_stream_id=live001 timestamp 5 us", K::unrecognized, ""},
        {"id cut one character before the timestamp", "xquarvel_stream_id=abtimestamp 5 us",
         K::frame, "a", 5},
        {"no room between id and timestamp", "xquarvel_stream_id=atimestamp 5 us", K::unrecognized,
         ""},
        {"empty id", "x quarvel_stream_id=&x timestamp 5 us", K::unrecognized, ""},
        {"id with hyphens and underscores", "x quarvel_stream_id=-a_b-&x timestamp 5 us", K::frame,
         "-a_b-", 5},
        {"timestamp without its unit", "x quarvel_stream_id=a b timestamp 5", K::unrecognized, ""},
        {"unit glued to the digits", "x quarvel_stream_id=a b timestamp 5us", K::unrecognized, ""},
        {"last usable timestamp", "x quarvel_stream_id=a b timestamp 5 us timestamp x us", K::frame,
         "a", 5},
        {"later timestamp wins", "x quarvel_stream_id=a b timestamp 5 us timestamp 7 us", K::frame,
         "a", 7},
        {"leading zeros", "x quarvel_stream_id=a b timestamp 0007 us", K::frame, "a", 7},
        {"timestamp beyond 64 bits", "x quarvel_stream_id=a b timestamp 99999999999999999999 us",
         K::frame, "a", std::nullopt},
        {"largest 64-bit timestamp", "x quarvel_stream_id=a b timestamp 9223372036854775807 us",
         K::frame, "a", 9223372036854775807},
        {"carriage return inside", "x\rquarvel_stream_id=a\rtimestamp 5 us", K::frame, "a", 5},
        {"empty line", "", K::unrecognized, ""},
        {"non-ASCII letters and digits in the id",
         "x quarvel_stream_id=li\u00e9ve\u0663 timestamp 5 us", K::frame, "li\u00e9ve\u0663", 5},
        {"timestamp in Arabic-Indic digits", "x quarvel_stream_id=a b timestamp \u0661\u0662 us",
         K::frame, "a", 12},
        {"mathematical digits", "x quarvel_stream_id=a b timestamp \U0001D7D7\U0001D7D8 us",
         K::frame, "a", 90},
        {"a letter that looks like the mark", "x qu\u00e4rvel_stream_id=a b timestamp 5 us",
         K::unrecognized, ""},
        {"no-break space ends the id", "x quarvel_stream_id=a\u00a0timestamp 5 us", K::frame, "a",
         5},
        {"symbol after the mark", "x quarvel_stream_id=\u2603 timestamp 5 us", K::unrecognized, ""},
        {"non-ASCII warning message", "\u00e9 WARNING: d\u00e9j\u00e0", K::warning,
         "d\u00e9j\u00e0"},
        {"summary with non-ASCII failed digits",
         "\u00e9Total bitrate 1.0 MBit/s, working sessions 3, failed \u0660\u0661, bytes read 9",
         K::summary, "\u0660\u0661"},
    };
    DorvikLinePatterns patterns;
    DorvikReferenceMatcher reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DorvikLineMatch match = patterns.match(c.line);
        EXPECT_EQ(match.kind, c.kind);
        EXPECT_EQ(group_of(match), c.group);
        if (c.kind == K::frame) {
            // Folds flag and value into one optional, so the value field is ignored when the flag
            // is false. 9223372036854775807 must still count as fitting.
            EXPECT_EQ(match.timestamp_fits ? std::optional(match.timestamp) : std::nullopt,
                      c.timestamp);
        }
        // Confirms the row against the engine too, so a wrong expectation in the table cannot pass
        // just because the matcher shares the mistake, provided the reference decides the line.
        EXPECT_TRUE(same_as_engine(patterns, reference, c.line));
    }
    // same_as_engine does not look at failed_above_zero, so the flag is checked separately here.
    // It must follow the value of the digits: 2 and an Arabic-Indic one are above zero.
    EXPECT_TRUE(patterns
                    .match("x Total bitrate 1.0 MBit/s, working sessions 3, failed 2, bytes "
                           "read 9")
                    .failed_above_zero);
    EXPECT_TRUE(patterns
                    .match("x Total bitrate 1.0 MBit/s, working sessions 3, failed \u0661, "
                           "bytes read 9")
                    .failed_above_zero);
    // Three zeros are still zero, so comparing the text with "0" would not be enough.
    EXPECT_FALSE(patterns
                     .match("x Total bitrate 1.0 MBit/s, working sessions 3, failed 000, bytes "
                            "read 9")
                     .failed_above_zero);
}

// Lines built at random from the pieces the patterns care about, and the characters that
// could confuse a scanner: look-alike letters, digits of other scripts, line-internal
// carriage returns, truncated marks.
std::string random_line(std::mt19937& random) {
    static const std::vector<std::string> pieces = {
        "WARNING: ",
        "WARNING:",
        "WARNING",
        " ",
        "quarvel_stream_id=",
        "quarvel_stream_id",
        "uarvel_stream_id=",
        "timestamp ",
        "timestamp",
        " us",
        "us",
        " u",
        "Total bitrate ",
        "Total bitrate",
        ".",
        " MBit/s, working sessions ",
        ", failed ",
        ", bytes read ",
        "-",
        "_",
        "&",
        "a",
        "Z",
        "live000",
        "0",
        "7",
        "42",
        "123456789012",
        "\r",
        "\t",
        "\u00e9",
        "\u0663",
        "\U0001D7D9",
        "\u00a0",
        "\u2603",
        "\u4e2d",
        "\u0301",
        "\u00b2",
        "\u2167",
        "qu",
        "rvel_stream_id=",
        "\u00e4",
        "Tot",
        "al bitrate ",
        std::string(1, '\0'),
        "#",
        "x",
        "q",
        "t",
        "T",
        "W",
    };
    // Both bounds are inclusive, so a line has 0 to 14 pieces and the empty line occurs too.
    std::uniform_int_distribution<size_t> count(0, 14);
    // The upper bound is inclusive as well, hence the minus one; without it the index could run
    // past the list.
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    std::string line;
    // Pieces are drawn with replacement, so one line can hold the same mark more than once.
    for (size_t n = count(random); n > 0; --n) {
        line += pieces[pick(random)];
    }
    return line;
}

TEST(DorvikLinePatterns, RandomLinesMeanWhatTheEngineSays) {
    DorvikLinePatterns patterns;
    DorvikReferenceMatcher reference;
    // A fixed seed makes a failing run repeatable. The distributions are not specified down to
    // their exact results, so another standard library may build other lines from it.
    std::mt19937 random(20240502);
    int failures = 0;
    // Stops after ten differences, so that one broken rule does not flood the output.
    for (int i = 0; i < 300000 && failures < 10; ++i) {
        std::string line = random_line(random);
        auto result = same_as_engine(patterns, reference, line);
        if (!result) {
            ++failures;
            ADD_FAILURE() << result.message();
        }
    }
}

TEST(DorvikLinePatterns, RandomLinesOfEachKindMeanWhatTheEngineSays) {
    // Well-formed lines with a random piece spliced in somewhere, so that most of them stay
    // close to a match.
    DorvikLinePatterns patterns;
    DorvikReferenceMatcher reference;
    std::mt19937 random(7);
    const std::vector<std::string> bases = {FRAME_LINE, SUMMARY_LINE,
                                            std::string(FRAME_LINE) + " WARNING: x"};
    int failures = 0;
    for (int i = 0; i < 100000 && failures < 10; ++i) {
        // Takes the bases in turn: frame, summary, then the frame line with a warning.
        std::string line = bases[i % bases.size()];
        // The upper bound is the size itself, so the splice can also land behind the last
        // character; erasing there removes nothing and does not throw.
        std::uniform_int_distribution<size_t> at(0, line.size());
        std::uniform_int_distribution<size_t> cut(0, 3);
        size_t position = at(random);
        // Removes 0 to 3 bytes, fewer when the line ends sooner, which can break a mark or a
        // number.
        line.erase(position, cut(random));
        line.insert(std::min(position, line.size()), random_line(random).substr(0, 12));
        // The bases are ASCII, so a broken character can only come from cutting the random piece
        // at 12 bytes, for example when a four-byte digit starts at byte 10. Skipped lines still
        // count as rounds.
        if (find_invalid_utf8(line)) {
            continue;  // a cut through a multi-byte character
        }
        auto result = same_as_engine(patterns, reference, line);
        if (!result) {
            ++failures;
            ADD_FAILURE() << result.message();
        }
    }
}

TEST(RegexCharClasses, DigitsOfOtherScriptsHaveTheirValues) {
    struct DigitCase {
        char32_t code_point;
        int value;
    };
    // The mathematical digits are runs of ten placed back to back from 0x1D7CE, so the value is
    // the distance modulo ten: 0x1D7D7 is 9 and 0x1D7D8 starts again at 0. Superscript two and the
    // Roman numeral eight are numbers but not decimal digits and give -1, as do a surrogate and a
    // value past the end of Unicode.
    for (auto [code_point, value] : std::initializer_list<DigitCase>{{U'0', 0},
                                                                     {U'9', 9},
                                                                     {U'a', -1},
                                                                     {0x0663, 3},
                                                                     {0x0966, 0},
                                                                     {0x096D, 7},
                                                                     {0xFF19, 9},
                                                                     {0x1D7CE, 0},
                                                                     {0x1D7D7, 9},
                                                                     {0x1D7D8, 0},
                                                                     {0x1D7FF, 9},
                                                                     {0x00B2, -1},
                                                                     {0x2167, -1},
                                                                     {0x4E2D, -1},
                                                                     {0xD800, -1},
                                                                     {0x110000, -1}}) {
        EXPECT_EQ(_regex_digit_value(code_point), value)
            << std::hex << static_cast<unsigned>(code_point);
    }
    EXPECT_TRUE(_is_regex_word_char(U'_'));
    // A hyphen is no word character, so the ids that contain one, such as "-a_b-" in the table,
    // need it allowed separately.
    EXPECT_FALSE(_is_regex_word_char(U'-'));
    EXPECT_TRUE(_is_regex_word_char(0x00E9));
    EXPECT_TRUE(_is_regex_word_char(0x4E2D));
    EXPECT_TRUE(_is_regex_word_char(0x00B2));  // a number, not a digit
    // Neither the no-break space nor the symbol is a word character, which is why the first ends
    // an id and the second cannot begin one.
    EXPECT_FALSE(_is_regex_word_char(0x00A0));
    EXPECT_FALSE(_is_regex_word_char(0x2603));
}

}  // namespace
}  // namespace quarvel
