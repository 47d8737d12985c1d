/*
 * Runs load_configs and resolve_program_path against scratch trees and checks which files they
 * pick, what gets printed and how paths come out. The fixture keeps the current directory and the
 * program directory apart, so a path quoted in a report or an error shows which of the two was
 * used. Both are process-wide state: they have to be set before a load and put back afterwards.
 * The tests read results through load_report, which returns the captured output, or through
 * error_of, which runs load_report and returns the message of a failure.
 */
#include "quarvel/config/config_loading.h"

#include <gtest/gtest.h>

#include "quarvel/core/errors.h"
#include "quarvel/core/program_directory.h"
#include "quarvel/core/quoted.h"
#include "support/test_support.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// A current directory and a program directory of their own, both restored afterwards.
class ConfigLoadingTest : public ::testing::Test {
protected:
    // The directories have to exist before current_path can enter one, and the old current
    // directory is saved before the change because TearDown needs it.
    void SetUp() override {
        fs::create_directories(cwd_);
        fs::create_directories(program_dir_);
        previous_cwd_ = fs::current_path();
        fs::current_path(cwd_);
        set_program_directory(program_dir_);
    }
    // Runs before the members are destroyed, so the process has already left the scratch tree when
    // dir_ goes away.
    void TearDown() override {
        fs::current_path(previous_cwd_);
        set_program_directory(previous_cwd_);
    }

    // Returns what load_configs printed and drops the configurations it returned. An exception
    // passes through to the caller.
    std::string load_report(const std::optional<std::string>& conf,
                            const std::optional<std::string>& ini) {
        ::testing::internal::CaptureStdout();
        try {
            load_configs(conf, ini);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            // The capture is ended before rethrowing. Otherwise stdout would stay redirected, and
            // the next CaptureStdout would abort, as only one capture may be open at a time.
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }

    // Catches QuarvelError only; an exception of another kind escapes and fails the test. The
    // fixed text returned on success makes a comparison with an expected message fail readably.
    std::string error_of(const std::optional<std::string>& conf,
                         const std::optional<std::string>& ini) {
        try {
            load_report(conf, ini);
        } catch (const QuarvelError& error) {
            return error.what();
        }
        return "no error";
    }

    // Declared first because the two paths below are initialised from it, and members are
    // initialised in order of declaration.
    quarvel::testkit::ScratchDir dir_;
    fs::path cwd_ = dir_.path() / "cwd";
    fs::path program_dir_ = dir_.path() / "program";
    fs::path previous_cwd_;
};

// What makes "/x" an absolute path: on Windows a path without a drive is not one.
#ifdef _WIN32
const std::string ROOT = "C:";
#else
const std::string ROOT;
#endif

// Enough for load_configs to accept the file, the other options having defaults.
constexpr const char* MINIMAL_CONF = "boxHostnameOrIp=box\nvmsUser=admin\nvmsPassword=x#y\n";

// Options from the file are listed first, in the file's order, and the defaults follow. A password
// that is set shows as eight stars whatever its length, so the report does not give that away
// either.
TEST_F(ConfigLoadingTest, ReportsTheConfigurationWithPasswordsMasked) {
    dir_.write("cwd/quarvel.conf", std::string(MINIMAL_CONF) + "boxLogin=root\nboxPassword=''\n");
    // The text has no "=", so parsing it would raise an error: the load succeeds only if the file
    // in the current directory wins.
    dir_.write("program/quarvel.conf", "this file is never read\n");
    EXPECT_EQ(load_report(std::nullopt, ""), "\nConfiguration defined in " +
                                                 quoted((cwd_ / "quarvel.conf").string()) +
                                                 ":\n"
                                                 "    boxHostnameOrIp='box'\n"
                                                 "    vmsUser='admin'\n"
                                                 "    vmsPassword='********'\n"
                                                 "    boxLogin='root'\n"
                                                 "    boxPassword=''\n"
                                                 "    boxSshPort=22\n"
                                                 "    boxTelnetPort=23\n"
                                                 "    boxSshKey=''\n"
                                                 "    boxConnectByTelnet=False\n"
                                                 "    archiveDeletingTimeoutSeconds=60\n");
}

// Here my.conf exists only in the program directory, which shows the fallback for a relative name.
// The override section lists just what the .ini sets, without defaults.
TEST_F(ConfigLoadingTest, ReportsTheOverridesAsWritten) {
    dir_.write("program/my.conf", MINIMAL_CONF);
    dir_.write("cwd/quarvel.ini", "virtualCameraCount = [1, 2] # two tests\ncpuUsageThreshold=1\n");
    dir_.write("cwd/comments.ini", "# nothing\n\n[section]\n");
    std::string report = load_report("my.conf", std::nullopt);
    // Overrides are printed before the configuration, so cutting at that heading isolates them. If
    // the heading is absent, find gives npos, the whole report is compared and the check fails.
    EXPECT_EQ(report.substr(0, report.find("\nConfiguration")),
              "\nOverriding default options via " + quoted((cwd_ / "quarvel.ini").string()) +
                  ":\n"
                  "    virtualCameraCount=[1, 2]\n"
                  "    cpuUsageThreshold=1\n");
    EXPECT_NE(
        report.find("Configuration defined in " + quoted((program_dir_ / "my.conf").string())),
        std::string::npos);
    report = load_report("my.conf", "comments.ini");
    EXPECT_EQ(report.substr(0, report.find("\nConfiguration")),
              "\nOverriding default options via " + quoted((cwd_ / "comments.ini").string()) +
                  ":\n    No overriding values found in .ini file.\n");
}

// The order of the steps matters: quarvel.conf is absent for the first check and written for the
// later ones, so that those fail on the file they name. An absolute path is looked for in one
// place, hence its shorter message.
TEST_F(ConfigLoadingTest, FileSearchFailures) {
    EXPECT_EQ(error_of(std::nullopt, std::nullopt),
              "Unable to find the config file 'quarvel.conf' either in the current directory or "
              "in the Quarvel executable directory.");
    dir_.write("cwd/quarvel.conf", MINIMAL_CONF);
    EXPECT_EQ(error_of(ROOT + "/nonexistent/q.conf", std::nullopt),
              "Unable to find the config file '" + ROOT + "/nonexistent/q.conf'.");
    EXPECT_EQ(error_of(std::nullopt, "missing.ini"),
              "Unable to find the config file 'missing.ini' either in the current directory or in "
              "the Quarvel executable directory.");
    // Nothing is reported when the second file fails.
    dir_.write("cwd/bad.ini", "bogus=1\n");
    ::testing::internal::CaptureStdout();
    // The .conf is valid, so the failure comes from the .ini alone. Empty output means that even
    // the good file is not reported until both have been accepted.
    EXPECT_THROW(load_configs(std::nullopt, "bad.ini"), InvalidConfigOption);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Covers three treatments of a path: an absolute tool path is kept, a relative one is joined to
// the program directory, and an output file stays as written.
TEST_F(ConfigLoadingTest, HandsResolvedToolPathsAndLeavesOutputFilesRelative) {
    dir_.write("cwd/quarvel.conf", MINIMAL_CONF);
    dir_.write("cwd/quarvel.ini",
               "fennickBin=" + ROOT +
                   "/opt/tools/fennick\ndorvikBin=bin/dorvik\nfennickOutputFile=out.txt\n");
    ::testing::internal::CaptureStdout();
    auto configs = load_configs(std::nullopt, std::nullopt);
    ::testing::internal::GetCapturedStdout();
    const auto& settings = configs.settings;
    EXPECT_EQ(settings.virtual_camera_tool.fennick_bin, ROOT + "/opt/tools/fennick");
    // Resolved paths take the host's separators.
    auto resolved = [&](const char* relative) {
        return (program_dir_ / relative).lexically_normal().string();
    };
    // No such file was created, so a path that is found nowhere still resolves to the program
    // directory and raises no error.
    EXPECT_EQ(settings.stream_reader_tool.dorvik_bin, resolved("bin/dorvik"));
    EXPECT_EQ(settings.virtual_camera_tool.test_file_high_resolution, resolved("high.ts"));
    EXPECT_EQ(settings.box_access.plink_bin, resolved("tools/bin/plink"));
    EXPECT_EQ(settings.virtual_camera_tool.fennick_output_file, "out.txt");
    EXPECT_EQ(settings.box_access.box_command_timeout_s, 15);
}

// An installed program (PREFIX/bin/quarvel) finds its tools and media where the install put
// them; a file beside the executable still comes first.
TEST(ProgramPathTest, FindsToolsAndMediaOfAnInstalledTree) {
    quarvel::testkit::ScratchDir prefix;
    prefix.write("libexec/quarvel/tools/bin/fennick", "");
    prefix.write("share/quarvel/high.ts", "");
    prefix.write("share/quarvel/low.ts", "");
    prefix.write("bin/low.ts", "");
    const auto bin = prefix.path() / "bin";
    set_program_directory(bin);
    // Paths are compared by their elements and not by the file they lead to, so a result such as
    // bin/../libexec/quarvel would not match.
    EXPECT_EQ(resolve_program_path("./tools/bin/fennick"),
              prefix.path() / "libexec/quarvel/tools/bin/fennick");
    EXPECT_EQ(resolve_program_path("./high.ts"), prefix.path() / "share/quarvel/high.ts");
    EXPECT_EQ(resolve_program_path("./low.ts"), bin / "low.ts");
    // With no copy in either place, the answer falls back to the path beside the executable.
    EXPECT_EQ(resolve_program_path("./tools/bin/dorvik"), bin / "tools/bin/dorvik");
    // Leaves the scratch tree, since the program directory outlasts this test.
    set_program_directory(fs::current_path());
}

}  // namespace
}  // namespace quarvel
