// --export-json and --report-html from the outside, without a box: the paths checked before the
// run begins, the files a failed run leaves, and a console that stays what it was.

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "quarvel/core/run_process.h"
#include "support/test_support.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using quarvel::testkit::contains;
using quarvel::testkit::read_file;
using quarvel::testkit::ScratchDir;

// The box is the host itself, where no SSH server listens on boxSshPort: a run gets past the
// configuration and fails at connecting, and sends nothing beyond the loopback interface.
constexpr const char* VALID_CONF =
    "boxHostnameOrIp=127.0.0.1\nboxLogin=admin\nboxPassword=secret\nvmsUser=admin\n"
    "vmsPassword=secret\nboxSshPort=2222\n";

// GoogleTest builds a fresh fixture for each test, so tests never see each other's files, while
// several runs inside one test share dir_ and its quarvel.conf.
class ResultsExportCliTest : public ::testing::Test {
protected:
    RunResult quarvel(const std::vector<std::string>& args) {
        return quarvel::testkit::run_quarvel_in(dir_.path(), args);
    }

    ScratchDir dir_;
};

TEST_F(ResultsExportCliTest, TheHelpScreenShowsTheOptions) {
    auto help = quarvel({"-h"});
    EXPECT_EQ(help.returncode, 0);
    EXPECT_TRUE(contains(help.stdout_data, "--export-json <filename>"));
    EXPECT_TRUE(contains(help.stdout_data, "--report-html <filename>"));
}

// The configuration is valid, so exit status 2 can only come from the option paths.
TEST_F(ResultsExportCliTest, AnUnwritablePathIsAUsageErrorBeforeAnythingElse) {
    dir_.write("quarvel.conf", VALID_CONF);
    dir_.write("file", "");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // In turn: a parent that is absent, a parent that is the regular file written above, a target
    // that is itself a directory, and one file spelled two ways. "r" and "./r" differ as strings,
    // so the last case needs a comparison of paths, not of text.
    for (const Case& c : std::vector<Case>{
             {{"--export-json", "missing/r.json"},
              "Error: --export-json: the directory 'missing' does not exist\n"},
             {{"--report-html", "file/r.html"},
              "Error: --report-html: 'file' is not a directory\n"},
             {{"--export-json", "."}, "Error: --export-json: '.' is a directory\n"},
             {{"--export-json", "r", "--report-html", "./r"},
              "Error: --report-html: the same file as --export-json\n"},
         }) {
        auto result = quarvel(c.args);
        EXPECT_EQ(result.returncode, 2) << c.args[1];
        EXPECT_TRUE(contains(result.stderr_data,
                             "Usage: quarvel [OPTIONS]\nTry 'quarvel -h' for "
                             "help.\n\n" +
                                 c.error))
            << result.stderr_data;
        EXPECT_EQ(result.stdout_data, "");
    }
    // No case may get as far as creating the log in the working directory.
    EXPECT_FALSE(fs::exists(dir_.path() / "quarvel.log"));
}

TEST_F(ResultsExportCliTest, AFailedRunLeavesValidFilesAndTheSameConsole) {
    dir_.write("quarvel.conf", VALID_CONF);
    // The run without options is the baseline: same directory, same configuration, so a difference
    // in either stream comes from the two options.
    auto plain = quarvel({});
    auto exported = quarvel({"--export-json", "r.json", "--report-html", "r.html"});
    EXPECT_EQ(exported.returncode, 1);
    EXPECT_EQ(exported.stdout_data, plain.stdout_data);
    EXPECT_EQ(exported.stderr_data, plain.stderr_data);

    std::string text = read_file(dir_.path() / "r.json");
    // Searching the raw text covers every key at once, since both passwords in VALID_CONF are
    // "secret".
    EXPECT_FALSE(contains(text, "secret"));
    auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["run"]["verdict"], "ERROR");
    EXPECT_EQ(json["run"]["exit_status"], 1);
    // This must stop the test, because the next check reads element 0 as a string, and get would
    // throw on the null that an empty array yields there.
    ASSERT_EQ(json["run"]["issues"].size(), 1U);
    EXPECT_TRUE(
        contains(plain.stdout_data, json["run"]["issues"][0]["message"].get<std::string>()));
    EXPECT_EQ(json["settings"]["conf"]["boxPassword"], "********");
    // The port has to be a JSON number: the string "2222" would not compare equal.
    EXPECT_EQ(json["settings"]["conf"]["boxSshPort"], 2222);
    // An absent key would read as null, which differs from an empty array.
    EXPECT_EQ(json["load_tests"], nlohmann::json::array());

    std::string html = read_file(dir_.path() / "r.html");
    EXPECT_TRUE(contains(html, "<span class=\"verdict ERROR\">ERROR</span>"));
    EXPECT_FALSE(contains(html, "secret"));

    std::string validate = "python3 '" + std::string(QUARVEL_SOURCE_DIR) +
                           "/tests/support/validate_results.py' '" +
                           (dir_.path() / "r.json").string() + "'";
    // system returns a wait status, not an exit code, so the 77 that means "skip" has to be
    // unpacked first. A missing python3 makes the shell exit with 127, which fails the test. This
    // step comes last so that a skip leaves out none of the checks above.
    int status = std::system(validate.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "python3-jsonschema is not installed";
    }
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quarvel
