/*
 * Feeds ConfigParser small texts through a scratch file and checks the typed values, their order
 * and the exact error messages. Parsing happens in the constructor, so a bad file or a faulty
 * definition shows up there and not at a later lookup. The fixture's parse returns a parser for
 * good content, while failure returns the message for bad content; both rewrite the same test.conf
 * before each use. The last tests apply the parser to the program's own option tables to check
 * their defaults and lower limits.
 */
#include "quarvel/config/config_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quarvel/config/option_catalogue.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/quoted.h"
#include "support/lib/scoped_env.h"
#include "support/test_support.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using quarvel::testkit::ScratchDir;

// Each entry holds a type, a range and a default. Without a default an option is mandatory, as
// "name" is here, and a range bound left out is open, as above 0.0 for "threshold". The range of
// "from_one" ends at 0, below its start at 1, and that end does not limit it: 100000 is accepted
// below.
ConfigDefinition small_definition() {
    return {
        {"name", {"str", std::nullopt, std::nullopt}},
        {"port", {"int", OptionRange{RangeBound{1LL}, RangeBound{65535LL}}, OptionValue{22LL}}},
        {"ratio", {"float", OptionRange{RangeBound{0.0}, RangeBound{1.0}}, OptionValue{0.5}}},
        {"threshold", {"float", OptionRange{RangeBound{0.0}, std::nullopt}, OptionValue{3LL}}},
        {"flag", {"bool", std::nullopt, OptionValue{false}}},
        {"counts",
         {"intList", OptionRange{RangeBound{1LL}, RangeBound{999LL}},
          OptionValue{std::vector<long long>{4}}}},
        {"from_one", {"int", OptionRange{RangeBound{1LL}, RangeBound{0LL}}, OptionValue{1LL}}},
        {"anything", {"int", std::nullopt, OptionValue{60LL}}},
    };
}

class ConfigParserTest : public ::testing::Test {
protected:
    ConfigParser parse(const std::string& content) {
        auto path = dir_.write("test.conf", content);
        return ConfigParser(path.string(), small_definition());
    }

    // The message of the error the content raises, with the file's path as {path}.
    template <typename Error>
    std::string failure(const std::string& content) {
        // Only the requested error type is caught, so an error of an unrelated type escapes and
        // fails the test; the type is checked along with the text.
        auto path = dir_.write("test.conf", content);
        try {
            ConfigParser parser(path.string(), small_definition());
        } catch (const Error& error) {
            std::string message = error.what();
            // The scratch path is not known in advance, so its quoted form is swapped for a fixed
            // placeholder that the expected texts can contain. A message without the path is
            // returned unchanged.
            std::string shown = quoted(path.string());
            auto at = message.find(shown);
            return at == std::string::npos ? message
                                           : message.replace(at, shown.size(), "'{path}'");
        }
        // ADD_FAILURE records the failure without leaving the function, so a value still has to be
        // returned.
        ADD_FAILURE() << "no error for: " << content;
        return {};
    }

    ScratchDir dir_;
};

// The content mixes three line endings. After "flag=YES" a lone \r ends the line; if it did not,
// the rest of the text up to the \n would become part of the flag's value.
TEST_F(ConfigParserTest, ReadsTypedValuesWithCommentsQuotesAndDefaults) {
    auto conf = parse(
        "[section]\n"
        "name = admin # the login\n"
        "\n"
        "  port=2222  \r\n"
        "flag=YES\r"
        "counts=[1, 2, 4]\n"
        "threshold = 3\n");
    EXPECT_EQ(conf.str("name"), "admin");
    EXPECT_EQ(conf.integer("port"), 2222);
    EXPECT_TRUE(conf.flag("flag"));
    EXPECT_EQ(conf.int_list("counts"), (std::vector<long long>{1, 2, 4}));
    // The option is a float, so the text "3" is stored as 3.0 and not as an integer.
    EXPECT_EQ(conf["threshold"], OptionValue(3.0));
    EXPECT_EQ(conf["ratio"], OptionValue(0.5));
    std::vector<std::string> order;
    for (const auto& [key, value] : conf.options()) {
        order.push_back(key);
    }
    // Options set in the file come first, in the file's order; those left to their defaults follow
    // in the order of the definition.
    EXPECT_EQ(order, (std::vector<std::string>{"name", "port", "flag", "counts", "threshold",
                                               "ratio", "from_one", "anything"}));
    // Two ways to ask for an unknown key: the index operator throws, while get returns an empty
    // optional.
    EXPECT_THROW(conf["missing"], KeyError);
    EXPECT_FALSE(conf.get("missing").has_value());
}

// A default is handed out as the definition has it, here the integer 3 for a float option, whereas
// a text from the file is converted. Code that wants a double whichever source applied should call
// number().
TEST_F(ConfigParserTest, DefaultsKeepTheirOwnForm) {
    auto conf = parse("name=x\n");
    EXPECT_EQ(conf["threshold"], OptionValue(3LL));
    EXPECT_EQ(conf.number("threshold"), 3.0);
}

TEST_F(ConfigParserTest, ConvertsTextsByType) {
    struct Case {
        std::string line;
        std::string key;
        OptionValue value;
    };
    // Comments are cut before quotes are looked at, so "p#ss" in quotes leaves "p with an unpaired
    // quote that stays. Of paired quotes only the outer two go, and inner ones are kept. The first
    // "=" splits the line, so a=b survives as a value. An empty value counts as not given, which
    // yields the default 22 for "port".
    std::vector<Case> cases = {
        {"name=\"p#ss\"", "name", std::string("\"p")},
        {"name=''", "name", std::string()},
        {"name=\"", "name", std::string()},
        {"name='it\"s'", "name", std::string("it\"s")},
        {"name=\"a' b\"c\"", "name", std::string("a' b\"c")},
        {"name=a=b", "name", std::string("a=b")},
        {"flag=TRUE", "flag", true},
        {"flag=No", "flag", false},
        {"flag=0", "flag", false},
        {"counts=1,2,4", "counts", std::vector<long long>{1, 2, 4}},
        {"counts= [ 7 ] ", "counts", std::vector<long long>{7}},
        {"ratio=1", "ratio", 1.0},
        {"ratio=.5e0", "ratio", 0.5},
        {"port=+80", "port", 80LL},
        {"from_one=100000", "from_one", 100000LL},
        {"anything=-5", "anything", -5LL},
        {"port=", "port", 22LL},
    };
    for (const auto& [line, key, value] : cases) {
        // "name" is mandatory, so a case for another option needs it added. A case for "name"
        // itself must not get it, as a second one would be a duplicate.
        auto conf = parse(key == "name" ? line + "\n" : "name=n\n" + line + "\n");
        EXPECT_EQ(conf[key], value) << line;
    }
}

TEST_F(ConfigParserTest, EveryFailureHasItsExactMessage) {
    struct Case {
        std::string content;
        std::string message;
    };
    // Comment lines count towards the line number, which puts the broken line at 3. Section
    // headers do not separate options: "port" under [a] and again under [b] is a duplicate,
    // reported at the second one.
    std::vector<Case> invalid_content = {
        {"name=x\n# comment\nbroken line\n", "Missing \"=\" in '{path}', line 3."},
        {"name=x\n = 5\n", "Missing option name in '{path}', line 2."},
        {"[a]\nport=1\n[b]\nport=2\n", "Duplicate option 'port' in '{path}', line 4."},
    };
    for (const auto& [content, message] : invalid_content) {
        EXPECT_EQ(failure<InvalidConfigFileContent>(content), message);
    }
    // A bound is printed in its option's type, 1 for an int and 1.0 for a float. List items are
    // checked one by one, but the message quotes the whole value: in 5,1000 only 1000 exceeds 999.
    // A trailing comma leaves an empty last item, which is no whole number, while a list without
    // items has a message of its own.
    std::vector<Case> invalid_option = {
        {"name=x\nbogus=1\n", "Unexpected option 'bogus' in '{path}'."},
        {"name=x\nport=0\n",
         "Invalid option 'port' value '0' in '{path}': Must not be less than 1."},
        {"name=x\nratio=1.5\n",
         "Invalid option 'ratio' value '1.5' in '{path}': Must not be greater than 1.0."},
        {"name=x\nflag=maybe\n",
         "Invalid option 'flag' value 'maybe' in '{path}': Expected one of: true, yes, 1, false, "
         "no, 0 (case-insensitive)."},
        {"name=x\ncounts=[ ]\n",
         "Invalid option 'counts' value '[ ]' in '{path}': The list of integers is empty."},
        {"name=x\ncounts=1,,2\n",
         "Invalid option 'counts' value '1,,2' in '{path}': Not a whole number."},
        {"name=x\ncounts=1,2,\n",
         "Invalid option 'counts' value '1,2,' in '{path}': Not a whole number."},
        {"name=x\ncounts=5,1000\n",
         "Invalid option 'counts' value '5,1000' in '{path}': Must not be greater than 999."},
        {"name=x\nport=12ab\n",
         "Invalid option 'port' value '12ab' in '{path}': Not a whole number."},
        {"name=x\nratio=inf\n", "Invalid option 'ratio' value 'inf' in '{path}': Not a number."},
    };
    for (const auto& [content, message] : invalid_option) {
        EXPECT_EQ(failure<InvalidConfigOption>(content), message);
    }
    // "port=1" is valid in itself, so what fails is the check for mandatory options. An empty
    // value, as in the next case, counts as not defined.
    EXPECT_EQ(failure<ConfigOptionNotFound>("port=1\n"),
              "Mandatory option 'name' is not defined in '{path}'.");
    EXPECT_EQ(failure<ConfigOptionNotFound>("name=\n"),
              "Mandatory option 'name' is not defined in '{path}'.");
}

TEST_F(ConfigParserTest, SubstitutesEnvironmentVariablesOnce) {
    testkit::ScopedEnv home{"QV_TEST_HOME", "/home/qv"};
    // The value holds both a "#" and a reference. Both come through untouched, so variables are
    // filled in after comments are cut, and the inserted text is not searched again.
    testkit::ScopedEnv hash{"QV_TEST_HASH", "a#b$QV_TEST_HOME"};
    testkit::ScopedEnv unset{"QV_TEST_UNSET", std::nullopt};
    // No definition is passed here, so any option name is accepted and the values stay strings.
    auto conf = ConfigParser(dir_.write("plain.conf",
                                        "a=$QV_TEST_HOME/files\n"
                                        "b=$H/x $1 $ $_\n"
                                        "c=$QV_TEST_HASH\n"
                                        "d=x$QV_TEST_UNSET.y\n")
                                 .string());
    EXPECT_EQ(conf["a"], OptionValue(std::string("/home/qv/files")));
    // These forms are not taken as references and stay as written; a reference to an unset
    // variable would have vanished, as in "d".
    EXPECT_EQ(conf["b"], OptionValue(std::string("$H/x $1 $ $_")));
    EXPECT_EQ(conf["c"], OptionValue(std::string("a#b$QV_TEST_HOME")));
    // The name ends at the dot, so only the variable disappears and x.y remains.
    EXPECT_EQ(conf["d"], OptionValue(std::string("x.y")));
    // An unset variable leaves the value empty, which then behaves like a bare "port=" and gives
    // the default.
    EXPECT_EQ(parse("name=x\nport=$QV_TEST_UNSET\n").integer("port"), 22);
    EXPECT_EQ(failure<ConfigOptionNotFound>("name=$QV_TEST_UNSET\n"),
              "Mandatory option 'name' is not defined in '{path}'.");
}

TEST_F(ConfigParserTest, FaultyDefinitionsAreNoProgramErrors) {
    // The file is empty, so the errors below can only come from the definition.
    auto path = dir_.write("d.conf", "");
    struct Case {
        OptionDefinition definition;
        std::string message;
    };
    std::vector<Case> cases = {
        {{std::nullopt, std::nullopt, std::nullopt},
         "Missing \"type\" key in option 'o' definition for "},
        {{"list", std::nullopt, std::nullopt}, "Invalid type 'list' in option 'o' definition for "},
        {{"bool", OptionRange{RangeBound{0LL}, std::nullopt}, OptionValue{true}},
         "Range specified for 'bool' option 'o' definition for "},
    };
    for (const auto& [definition, message] : cases) {
        SCOPED_TRACE(message);
        auto error = testkit::thrown<InvalidConfigDefinition>([&] {
            ConfigParser parser(path.string(), ConfigDefinition{{"o", definition}});
        });
        EXPECT_EQ(std::string(error->what()), message + quoted(path.string()) + ".");
    }
}

TEST_F(ConfigParserTest, MissingFiles) {
    std::string missing = (dir_.path() / "none.conf").string();
    auto error = testkit::thrown<NoConfigFile>([&] { ConfigParser parser(missing); });
    EXPECT_EQ(std::string(error->what()), "Config file " + quoted(missing) + " not found.");
    // With true as the third argument a missing file is accepted and the options take their
    // defaults. OPTIONS_FROM_FILE then holds no value, which tells this case apart, and filepath
    // still gives the path asked for.
    ConfigParser optional(missing, ConfigDefinition{{"x", {"int", std::nullopt, OptionValue{1LL}}}},
                          true);
    EXPECT_FALSE(optional.OPTIONS_FROM_FILE().has_value());
    EXPECT_EQ(optional.filepath(), missing);
    EXPECT_EQ(optional.integer("x"), 1);
    // A missing file may be accepted only with a definition, as there would be no defaults to fall
    // back on.
    EXPECT_THROW(ConfigParser(missing, std::nullopt, true), AssertionError);
}

TEST(OptionCatalogue, TablesAreValidAndCompleteWithDefaults) {
    // The sizes are pinned, so adding or removing an option means changing these counts too.
    EXPECT_EQ(conf_definition().size(), 10u);
    EXPECT_EQ(ini_definition().size(), 48u);
    quarvel::testkit::ScratchDir dir;
    auto empty = dir.write("empty.ini", "");
    // Parsing an empty file succeeds only if each .ini option has a default; one without would be
    // reported as a mandatory option not defined.
    ConfigParser ini(empty.string(), ini_definition(), true);
    EXPECT_EQ(ini["timeDiffThresholdSeconds"], OptionValue(3LL));
    EXPECT_EQ(ini["virtualCameraCount"], OptionValue(std::vector<long long>{4}));
    EXPECT_EQ(ini.str("fennickBin"), "./tools/bin/fennick");
}

TEST(OptionCatalogue, TimeLimitsAreNeverNegativeAndThePollerPeriodIsASecondAtLeast) {
    struct Case {
        const char* key;
        long long lowest;
    };
    const Case cases[] = {
        {"reportingPeriodSeconds", 1},
        {"dorvikMaxTimeBetweenValidLinesS", 0},
        {"getStoragesAttemptIntervalSeconds", 0},
        {"boxTelnetConnectionWarningThresholdMs", 0},
        {"plinkConnectionTimeoutS", 0},
        {"streamReadyTimeoutS", 0},
    };
    quarvel::testkit::ScratchDir dir;
    // Each limit is tested from both sides: the reporting period accepts 1 and refuses 0, while
    // the others accept 0 and refuse -1.
    for (const Case& c : cases) {
        auto at = [&](long long value) {
            return dir.write("q.ini", std::string(c.key) + "=" + std::to_string(value) + "\n")
                .string();
        };
        EXPECT_EQ(ConfigParser(at(c.lowest), ini_definition()).integer(c.key), c.lowest) << c.key;
        EXPECT_THROW(ConfigParser(at(c.lowest - 1), ini_definition()), QuarvelError) << c.key;
    }
}

}  // namespace
}  // namespace quarvel
