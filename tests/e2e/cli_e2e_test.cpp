// The quarvel executable from the outside: command line, configuration failures, verdicts,
// exit statuses, signals and a lost console.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "quarvel/core/child_process.h"
#include "quarvel/core/run_process.h"
#include "quarvel/core/unique_fd.h"
#include "support/test_support.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using quarvel::testkit::read_file;
using quarvel::testkit::ScratchDir;

// The box is the host itself, where no SSH server listens on boxSshPort: a run gets past the
// configuration and fails at connecting, and sends nothing beyond the loopback interface.
constexpr const char* VALID_CONF =
    "boxHostnameOrIp=127.0.0.1\nboxLogin=admin\nboxPassword=secret\nvmsUser=admin\n"
    "vmsPassword=secret\n";

// Each TEST_F gets a new fixture object and so its own scratch directory. The tests write their
// input files there, run the program in it and look there for the log, which is why plain names
// such as run1.log work as arguments.
class CliTest : public ::testing::Test {
protected:
    RunResult quarvel(const std::vector<std::string>& args) {
        return quarvel::testkit::run_quarvel_in(dir_.path(), args);
    }

    // The console lines after the configuration report: the verdict and its note.
    std::string verdict_of(const std::string& conf, const std::string& ini = "") {
        // The program runs here with no arguments, so it picks up its default file names; the
        // configuration has to be written under exactly this name to be read.
        dir_.write("quarvel.conf", conf);
        // An empty ini writes nothing, but it does not remove a quarvel.ini left by an earlier
        // call in the same test. A caller that loops over cases has to delete the file itself.
        if (!ini.empty()) {
            dir_.write("quarvel.ini", ini);
        }
        auto result = quarvel({});
        EXPECT_EQ(result.returncode, 1) << result.stdout_data << result.stderr_data;
        // The output ends with blank line, verdict, blank line, NOTE. The inner rfind lands on the
        // blank line before NOTE, and stepping back by one keeps the outer rfind from matching
        // that same blank line again, so it finds the one before the verdict. With no NOTE the
        // search simply runs from the end of the output. Adding 2 then skips the two newlines.
        auto start = result.stdout_data.rfind("\n\n", result.stdout_data.rfind("\n\nNOTE:") - 1);
        return result.stdout_data.substr(start + 2);
    }

    ScratchDir dir_;
};

TEST_F(CliTest, HelpAndUsageErrorsLeaveTheLogUntouched) {
    // The log is given content first, so that both truncating it and appending to it would show in
    // the comparison at the end of the test.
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
    // Three kinds of usage error: a positional argument, an unknown option, and -l without its
    // file name. They exit with 2 and print the usage on stderr, while -h exits with 0 and prints
    // it on stdout.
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
    // fs::canonical throws if the path does not exist, so it can only be called once the
    // configuration has been written.
    std::string conf_path = fs::canonical(dir_.path() / "quarvel.conf").string();
    // The text up to the first blank line followed by ERROR is compared whole, so a new, renamed
    // or reordered setting has to be added here too. Only boxSshPort differs from what VALID_CONF
    // gives; the last four lines are settings this configuration leaves out. Passwords show as
    // eight asterisks whatever their length: "secret" has six characters.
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
    // The earlier content must be gone: a real run starts its log afresh, unlike the help and
    // usage paths, which leave the file alone.
    EXPECT_EQ(log.find("old content"), std::string::npos);
    EXPECT_NE(log.find(" build_info.txt\ncommit abc\n"), std::string::npos);
    // Both passwords in VALID_CONF are "secret", so one search covers the two of them.
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_NE(log.find("Exception yielding the above ERROR:"), std::string::npos);
    // 36 is the length of the expected last line with its newline. On a log shorter than that the
    // subtraction wraps round and substr throws std::out_of_range, which fails the test as well.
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
    // In order: a mandatory option left out, a line without "=", two ini ratios that may not both
    // be zero ("0" and "0.0" both count as zero), and a port below its minimum of 1. The syntax
    // error names the bare file and the line, while the option errors give the full path. The last
    // two start from VALID_CONF so that the run gets as far as the check in question.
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
        // The third case leaves an ini file that would make the fourth fail with the wrong
        // message. Removing a file that does not exist is no error for fs::remove.
        fs::remove(dir_.path() / "quarvel.ini");
        EXPECT_EQ(verdict_of(conf, ini), report + error_note);
    }
}

TEST_F(CliTest, FailuresOutsideTheProgramsErrorsAreUnexpected) {
    // A directory takes the configuration's place: it exists, yet reading it as a file fails, even
    // for root, which permission bits would not ensure.
    fs::create_directories(dir_.path() / "quarvel.conf");
    auto result = quarvel({});
    EXPECT_EQ(result.returncode, 1);
    EXPECT_NE(result.stdout_data.find("\nUNEXPECTED ERROR: Unable to read the config file "),
              std::string::npos)
        << result.stdout_data;
    EXPECT_NE(result.stdout_data.find("\nNOTE: Details may be available in 'quarvel.log'.\n"),
              std::string::npos);

    // The directory named quarvel.conf is still there, so this run has two reasons to fail.
    // Reporting the log shows that the log is opened before the configuration is read.
    auto no_log = quarvel({"-l", "missing-dir/q.log"});
    EXPECT_EQ(no_log.returncode, 1);
    EXPECT_NE(no_log.stdout_data.find("UNEXPECTED ERROR: Unable to open the log file"),
              std::string::npos)
        << no_log.stdout_data;
}

std::string probe_program() {
    return quarvel::testkit::test_program("interruption_probe").string();
}

// Tests the condition about every 5 ms until it holds or the limit has passed. The condition comes
// before the clock, so it is tested at least once even with a zero limit. The limit is not exact:
// a slow condition is not cut short.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The lambda stores each poll result in `code`, so the exit status survives the loop. A child
// still running after 10 s gives an empty optional, which equals no expected status: a hang fails
// the caller's comparison instead of blocking the tests. The child is not killed here.
std::optional<int> wait_for_end(ChildProcess& child) {
    std::optional<int> code;
    eventually([&] { return (code = child.poll()).has_value(); }, std::chrono::seconds(10));
    return code;
}

// What `fd` gives until `text` has come, end of file, or 10 s have passed.
std::string read_until(int fd, const std::string& text) {
    std::string data;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (data.find(text) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
        pollfd p{fd, POLLIN, 0};
        // The 20 ms timeout lets the loop look at its deadline while nothing arrives. A poll
        // interrupted by a signal also just goes round again.
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Zero is end of file, as when the last writer of a pipe has closed it. EAGAIN and EINTR
        // are passing conditions; any other error ends the reading with what has come so far.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            break;
        }
        if (n > 0) {
            // One read may bring more than the awaited text, so callers must allow for extra data
            // after it.
            data.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return data;
}

// Starts the probe, waits for it to enter its sleep, then sends the signals.
struct SignalOutcome {
    int returncode;
    // Counted from just before the first signal, so it includes the 100 ms pause when a second one
    // is sent.
    double seconds_to_exit;
    std::string console;
    std::string log;
};

SignalOutcome interrupt_probe(const ScratchDir& dir, int first_signal, bool second_signal) {
    auto console = dir.path() / "console.txt";
    auto log = dir.path() / "probe.log";
    StartOptions options;
    options.stdout_route = OutputRoute::file(console.string());
    auto probe = ChildProcess::start({probe_program(), "-l", log.string()}, options);
    // Signalling earlier could hit the probe before it is ready. The result is not checked here:
    // if the text never comes, the caller's comparison of the console fails.
    eventually([&] { return read_file(console).find("probe waiting") != std::string::npos; },
               std::chrono::seconds(10));
    auto sent = std::chrono::steady_clock::now();
    ::kill(probe.pid(), first_signal);
    if (second_signal) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(probe.pid(), SIGINT);
    }
    std::optional<int> code = wait_for_end(probe);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - sent;
    // -1000 stands for a probe that did not end in time; it cannot be mistaken for an exit status,
    // which lies between 0 and 255.
    return {code.value_or(-1000), took.count(), read_file(console), read_file(log)};
}

TEST(Interruption, SignalsUnwindThroughCleanUpsToTheirExitStatus) {
    struct Case {
        int signal;
        bool second_signal;
        int status;
    };
    // The statuses follow the shell's convention of 128 plus the signal number: SIGINT is 2 and
    // gives 130, SIGTERM is 15 and gives 143. In the third case SIGINT follows SIGTERM, and the
    // first signal must decide: 143, not 130.
    for (auto [signal, second, status] :
         {Case{SIGINT, false, 130}, Case{SIGTERM, false, 143}, Case{SIGTERM, true, 143},
          Case{SIGHUP, false, 129}, Case{SIGPIPE, false, 141}}) {
        SCOPED_TRACE(strsignal(signal));
        ScratchDir dir;
        auto outcome = interrupt_probe(dir, signal, second);
        EXPECT_EQ(outcome.returncode, status);
        EXPECT_LT(outcome.seconds_to_exit, 1.0);
        // Compared whole, so a clean-up that ran twice, or was cut off by the second signal, would
        // fail here.
        EXPECT_EQ(outcome.console, "probe waiting\nprobe clean-up ran\n");
        EXPECT_NE(outcome.log.find("probe clean-up ran"), std::string::npos);
        EXPECT_EQ(outcome.log.find("finished"), std::string::npos) << outcome.log;
    }
}

// The probe's console is a named pipe whose reader goes away while the probe keeps reporting
// (`quarvel | head`). A reader that comes back shows whether anything was written after that.
TEST(Interruption, AConsoleWhoseReaderWentAwayEndsTheRunThroughItsCleanUps) {
    for (bool hangup_during_cleanup : {false, true}) {
        SCOPED_TRACE(hangup_during_cleanup ? "SIGHUP during the clean-up" : "no other signal");
        ScratchDir dir;
        auto fifo = dir.path() / "console";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // The reader is opened before the probe starts, because opening a named pipe for writing
        // waits for a reader. O_NONBLOCK lets this open return with no writer yet. O_CLOEXEC keeps
        // the probe from inheriting a read end, which would leave the pipe with a reader after the
        // test closes its own.
        UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader);
        auto log = dir.path() / "probe.log";
        auto errors = dir.path() / "stderr.txt";
        StartOptions options;
        options.stdout_route = OutputRoute::file(fifo.string());
        options.stderr_route = OutputRoute::file(errors.string());
        auto probe =
            ChildProcess::start({probe_program(), "-c", "ticking", "-l", log.string()}, options);
        // 25 is the length of the two lines, 14 and 11 characters; further ticks may already have
        // been read behind them.
        EXPECT_EQ(read_until(reader.get(), "probe tick\n").substr(0, 25),
                  "probe waiting\nprobe tick\n");
        // This closes the only read end, so the probe's next tick meets a broken pipe.
        reader.reset();
        EXPECT_TRUE(eventually(
            [&] { return read_file(log).find("console's reader has gone") != std::string::npos; },
            std::chrono::seconds(5)));
        if (hangup_during_cleanup) {
            ::kill(probe.pid(), SIGHUP);
        }
        // Reopened before waiting for the exit: a pipe with neither end open drops its content, so
        // a late write could go unnoticed if the reader came back only afterwards.
        reader.reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        // 141 in both rounds: a SIGHUP that comes during the clean-up must not turn the status
        // into 129.
        EXPECT_EQ(wait_for_end(probe), 128 + SIGPIPE);
        EXPECT_EQ(read_until(reader.get(), "\n"), "") << "written after the reader went";
        std::string log_text = read_file(log);
        EXPECT_NE(log_text.find(" probe clean-up ran\n"), std::string::npos) << log_text;
        EXPECT_NE(log_text.find(" [report] probe clean-up ran\n"), std::string::npos);
        EXPECT_EQ(log_text.find("finished"), std::string::npos);
        EXPECT_EQ(read_file(errors), "");
    }
}

// The SSH session to the host closed: its terminal hangs up, then SIGHUP comes. The clean-up's
// report meets a terminal that fails every write.
TEST(Interruption, SighupAfterTheTerminalHungUpStillRunsTheCleanUps) {
    ScratchDir dir;
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // The test holds the master side; the probe writes to the device side, which can be opened
    // only after grantpt and unlockpt.
    UniqueFd terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(terminal);
    ASSERT_EQ(::grantpt(terminal.get()), 0);
    ASSERT_EQ(::unlockpt(terminal.get()), 0);
    std::string device = ::ptsname(terminal.get());
    auto log = dir.path() / "probe.log";
    StartOptions options;
    options.stdout_route = OutputRoute::file(device);
    options.stderr_route = OutputRoute::file(device);
    auto probe = ChildProcess::start({probe_program(), "-l", log.string()}, options);
    // The text is searched for without its newline, since a terminal by default turns "\n" into
    // "\r\n" on output.
    EXPECT_NE(read_until(terminal.get(), "probe waiting").find("probe waiting"), std::string::npos);
    // Closing the master hangs up the device side, so the probe's later writes to stdout and
    // stderr fail.
    terminal.reset();
    ::kill(probe.pid(), SIGHUP);
    EXPECT_EQ(wait_for_end(probe), 128 + SIGHUP);
    std::string log_text = read_file(log);
    // The report cannot reach the console any more, so the log is the place to see that the
    // clean-up got through it.
    EXPECT_NE(log_text.find(" [report] probe clean-up ran\n"), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find("finished"), std::string::npos);
}

// Started with nohup (SIGHUP ignored), the run outlives the terminal as asked.
TEST(Interruption, SighupIgnoredAtStartStaysIgnored) {
    ScratchDir dir;
    auto console = dir.path() / "console.txt";
    StartOptions options;
    options.stdout_route = OutputRoute::file(console.string());
    // An ignored signal stays ignored across exec, so the trap passes on to the probe. The shell
    // takes the probe's path as $0 and the log's as $1. Using exec keeps the process id, so the
    // signals below reach the probe itself and not a shell around it.
    auto probe = ChildProcess::start({"/bin/sh", "-c", "trap '' HUP; exec \"$0\" -l \"$1\"",
                                      probe_program(), (dir.path() / "probe.log").string()},
                                     options);
    ASSERT_TRUE(
        eventually([&] { return read_file(console).find("probe waiting") != std::string::npos; },
                   std::chrono::seconds(10)));
    ::kill(probe.pid(), SIGHUP);
    // Gives a wrongly handled SIGHUP time to end the probe; polling at once would pass even then.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(probe.poll(), std::nullopt);
    ::kill(probe.pid(), SIGTERM);
    // Other signals must still work, and this one also ends the probe so that it does not outlive
    // the test.
    EXPECT_EQ(wait_for_end(probe), 128 + SIGTERM);
}

// Its memory holds the passwords.
TEST(ProcessHardening, TheProcessNeverDumpsCore) {
    ScratchDir dir;
    auto result = run_process(
        {probe_program(), "-c", "process-state", "-l", (dir.path() / "p.log").string()});
    // Both values matter: Linux does not apply the core size limit when dumps are piped to a
    // program, while a process that is not dumpable leaves no core either way.
    EXPECT_EQ(result.stdout_data, "dumpable=0 core-limit=0\n");
}

}  // namespace
TEST_F(CliTest, CapacitySearchOptionsRefuseBadInputBeforeTheRun) {
    auto help = quarvel({"-h"});
    for (const char* text :
         {"--find-capacity [LOW:HIGH]", "--capacity-step N", "--verify-recording"}) {
        EXPECT_NE(help.stdout_data.find(text), std::string::npos) << text;
    }
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Ranges in the wrong order, out of bounds and unreadable, then a step without a search and a
    // step of zero. The range is optional, so in the last case --capacity-step is read as the next
    // option and not as the range. Errors are matched as part of stderr, and the last case asks
    // only that the option be named.
    const std::vector<Case> cases = {
        {{"--find-capacity", "4:2"},
         "Error: --find-capacity: The lowest camera count 4 is above the highest, 2.\n"},
        {{"--find-capacity", "0:4"},
         "Error: --find-capacity: The lowest camera count 0 is not between 1 and 999.\n"},
        {{"--find-capacity", "many"},
         "Error: --find-capacity: 'many' is not a range of camera counts LOW:HIGH.\n"},
        {{"--capacity-step", "4"}, "--capacity-step requires --find-capacity"},
        {{"--find-capacity", "--capacity-step", "0"}, "--capacity-step"},
    };
    for (const Case& c : cases) {
        auto usage = quarvel(c.args);
        // Indexing args[1] relies on each case having at least two arguments; keep to that when
        // adding one.
        EXPECT_EQ(usage.returncode, 2) << c.args[1];
        EXPECT_NE(usage.stderr_data.find(c.error), std::string::npos) << usage.stderr_data;
    }
    // No log exists in this new directory, so even an empty one would show that a refused command
    // line, or the help, had got as far as opening it.
    EXPECT_FALSE(fs::exists(dir_.path() / "quarvel.log"));
}

}  // namespace quarvel
