// The quarvel executable from the outside: command line, configuration failures, verdicts,
// exit statuses and signals.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include "quarvel/core/child_process.h"
#include "support/test_support.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using quarvel::testing::read_file;
using quarvel::testing::ScratchDir;

// The box is the host itself, where no SSH server listens on boxSshPort: a run gets past the
// configuration and fails at connecting, and sends nothing beyond the loopback interface.
constexpr const char* VALID_CONF =
    "boxHostnameOrIp=127.0.0.1\nboxLogin=admin\nboxPassword=secret\nvmsUser=admin\n"
    "vmsPassword=secret\n";

class CliTest : public ::testing::Test {
protected:
    RunResult quarvel(std::vector<std::string> args) {
        std::string command = "cd " + dir_.path().string() + " && exec \"$0\" \"$@\"";
        std::vector<std::string> argv = {"/bin/sh", "-c", command,
                                         (quarvel::testing::dist_dir() / "quarvel").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.timeout_s = 30;
        return run_process(argv, options);
    }

    // The console lines after the configuration report: the verdict and its note.
    std::string verdict_of(const std::string& conf, const std::string& ini = "") {
        dir_.write("quarvel.conf", conf);
        if (!ini.empty()) {
            dir_.write("quarvel.ini", ini);
        }
        auto result = quarvel({});
        EXPECT_EQ(result.returncode, 1) << result.stdout_data << result.stderr_data;
        auto start = result.stdout_data.rfind("\n\n", result.stdout_data.rfind("\n\nNOTE:") - 1);
        return result.stdout_data.substr(start + 2);
    }

    ScratchDir dir_;
};

TEST_F(CliTest, HelpAndUsageErrorsLeaveTheLogUntouched) {
    dir_.write("quarvel.log", "earlier run\n");
    auto help = quarvel({"-h"});
    EXPECT_EQ(help.returncode, 0);
    EXPECT_NE(help.stdout_data.find("Usage: quarvel [OPTIONS]"), std::string::npos);
    for (const char* text :
         {"-c,--config <filename>", "Configuration file. [default: quarvel.conf]",
          "debugging.  [default: quarvel.ini]", "support team. [default: quarvel.log]",
          "-h,--help"}) {
        EXPECT_NE(help.stdout_data.find(text), std::string::npos) << text;
    }
    for (auto args : std::vector<std::vector<std::string>>{{"extra"}, {"--bogus"}, {"-l"}}) {
        auto usage = quarvel(args);
        EXPECT_EQ(usage.returncode, 2) << args[0];
        EXPECT_NE(usage.stderr_data.find("Usage: quarvel [OPTIONS]"), std::string::npos);
        EXPECT_NE(usage.stderr_data.find("-h"), std::string::npos);
    }
    EXPECT_EQ(read_file(dir_.path() / "quarvel.log"), "earlier run\n");
    EXPECT_FALSE(fs::exists(dir_.path() / "other.log"));
}

TEST_F(CliTest, AValidConfigurationIsReportedAndTheRunNeverClaimsSuccess) {
    dir_.write("quarvel.conf", std::string(VALID_CONF) + "boxSshPort=2222\n");
    dir_.write("build_info.txt", "commit abc\n");
    dir_.write("run1.log", "old content\n");
    auto result = quarvel({"--log", "run1.log"});
    EXPECT_EQ(result.returncode, 1);
    std::string conf_path = fs::canonical(dir_.path() / "quarvel.conf").string();
    EXPECT_EQ(result.stdout_data.substr(0, result.stdout_data.find("\n\nERROR")),
              "Quarvel (version: development) started; logging to 'run1.log'.\n"
              "\nConfiguration defined in '" +
                  conf_path +
                  "':\n"
                  "    boxHostnameOrIp='127.0.0.1'\n"
                  "    boxLogin='admin'\n"
                  "    boxPassword='********'\n"
                  "    vmsUser='admin'\n"
                  "    vmsPassword='********'\n"
                  "    boxSshPort=2222\n"
                  "    boxTelnetPort=23\n"
                  "    boxSshKey=''\n"
                  "    boxConnectByTelnet=False\n"
                  "    archiveDeletingTimeoutSeconds=60");
    EXPECT_EQ(result.stdout_data.find("SUCCESS"), std::string::npos);
    std::string log = read_file(dir_.path() / "run1.log");
    EXPECT_EQ(log.find("old content"), std::string::npos);
    EXPECT_NE(log.find(" build_info.txt\ncommit abc\n"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_NE(log.find("Exception yielding the above ERROR:"), std::string::npos);
    EXPECT_EQ(log.substr(log.size() - 36), "Quarvel finished with an exception.\n");
}

TEST_F(CliTest, ConfigurationFailuresGiveTheirMessageVerdictAndNote) {
    const std::string error_note = "\nNOTE: Technical details may be available in 'quarvel.log'.\n";
    std::string conf_path = (dir_.path() / "quarvel.conf").string();
    struct Case {
        std::string conf;
        std::string ini;
        std::string report;
    };
    std::vector<Case> cases = {
        {"boxHostnameOrIp=b\nvmsUser=u\n", "",
         "ERROR: Mandatory option 'vmsPassword' is not defined in '" + conf_path + "'.\n"},
        {"boxHostnameOrIp b\n", "", "ERROR: Missing \"=\" in 'quarvel.conf', line 1.\n"},
        {VALID_CONF, "liveStreamsPerCameraRatio=0\narchiveStreamsPerCameraRatio=0.0\n",
         "ERROR: Config settings liveStreamsPerCameraRatio and archiveStreamsPerCameraRatio "
         "should not be zero simultaneously.\n"},
        {std::string(VALID_CONF) + "boxSshPort=0\n", "",
         "ERROR: Invalid option 'boxSshPort' value '0' in '" + conf_path +
             "': Must not be less than 1.\n"},
    };
    for (const auto& [conf, ini, report] : cases) {
        fs::remove(dir_.path() / "quarvel.ini");
        EXPECT_EQ(verdict_of(conf, ini), report + error_note);
    }
}

TEST_F(CliTest, FailuresOutsideTheProgramsErrorsAreUnexpected) {
    fs::create_directories(dir_.path() / "quarvel.conf");
    auto result = quarvel({});
    EXPECT_EQ(result.returncode, 1);
    EXPECT_NE(result.stdout_data.find("\nUNEXPECTED ERROR: Unable to read the config file "),
              std::string::npos)
        << result.stdout_data;
    EXPECT_NE(result.stdout_data.find("\nNOTE: Details may be available in 'quarvel.log'.\n"),
              std::string::npos);

    auto no_log = quarvel({"-l", "missing-dir/q.log"});
    EXPECT_EQ(no_log.returncode, 1);
    EXPECT_NE(no_log.stdout_data.find("UNEXPECTED ERROR: Unable to open the log file"),
              std::string::npos)
        << no_log.stdout_data;
}

// Starts the probe, waits for it to enter its sleep, then sends the signals.
struct SignalOutcome {
    int returncode;
    double seconds_to_exit;
    std::string console;
    std::string log;
};

SignalOutcome interrupt_probe(const ScratchDir& dir, int first_signal, bool second_signal) {
    auto console = dir.path() / "console.txt";
    auto log = dir.path() / "probe.log";
    StartOptions options;
    options.stdout_route = OutputRoute::file(console.string());
    auto probe = ChildProcess::start(
        {quarvel::testing::test_program("interruption_probe").string(), "-l", log.string()},
        options);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_file(console).find("probe waiting") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto sent = std::chrono::steady_clock::now();
    ::kill(probe.pid(), first_signal);
    if (second_signal) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(probe.pid(), SIGINT);
    }
    std::optional<int> code;
    while (!(code = probe.poll()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - sent;
    return {code.value_or(-1000), took.count(), read_file(console), read_file(log)};
}

TEST(Interruption, SignalsUnwindThroughCleanUpsToTheirExitStatus) {
    struct Case {
        int signal;
        bool second_signal;
        int status;
    };
    for (auto [signal, second, status] :
         {Case{SIGINT, false, 130}, Case{SIGTERM, false, 143}, Case{SIGTERM, true, 143}}) {
        ScratchDir dir;
        auto outcome = interrupt_probe(dir, signal, second);
        EXPECT_EQ(outcome.returncode, status);
        EXPECT_LT(outcome.seconds_to_exit, 1.0);
        EXPECT_EQ(outcome.console, "probe waiting\n");
        EXPECT_NE(outcome.log.find("probe clean-up ran"), std::string::npos);
        EXPECT_EQ(outcome.log.find("finished"), std::string::npos) << outcome.log;
    }
}

}  // namespace
}  // namespace quarvel
