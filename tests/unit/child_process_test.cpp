/*
 * Exercises real child processes through two interfaces: run_process, which feeds a child,
 * collects its outputs and waits for its end, and ChildProcess, a handle that is polled and can be
 * dropped while the child runs. The tests look at the system itself, through process entries,
 * descriptor lists and signal masks, to see what a child inherits and what is left behind. Endings
 * that happen in the background are awaited with a bounded poll instead of a fixed sleep. Where a
 * child must still be running, it waits for a gate file that the test creates. A separate probe
 * program plays the parts that need a process of their own.
 */
#include "quarvel/core/child_process.h"
#include "quarvel/core/run_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "quarvel/core/clock.h"
#include "support/lib/fast_clock.h"
#include "support/process_table.h"
#include "support/test_support.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using namespace std::chrono;
using testkit::children_of;
using testkit::process_dead;
using testkit::process_entry;
using testkit::zombie_children;

// Polls `condition` every 10 ms for up to `limit`.
bool eventually(const std::function<bool()>& condition, milliseconds limit = seconds(3)) {
    auto give_up = steady_clock::now() + limit;
    // The condition is tested before the deadline, so it runs at least once, and it is called
    // again after each pause; it should be cheap and harmless to repeat.
    while (!condition()) {
        if (steady_clock::now() >= give_up) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

void expect_no_zombie_children() {
    // Polling is needed because a dropped child is collected in the background, a moment after it
    // ends.
    EXPECT_TRUE(eventually([] { return zombie_children().empty(); }))
        << "zombie children: " << zombie_children().size();
}

// Reads a blocking pipe end to end of file, waiting with poll as its readers must.
std::string read_to_end(int fd) {
    std::string data;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 5 seconds apply to each wait, not to the whole read, so a slow but steady writer is
        // not cut off. When the last writer closes its end, poll wakes too, and read then returns
        // 0.
        if (::poll(&p, 1, 5000) <= 0) {
            ADD_FAILURE() << "no end of file within 5 s";
            return data;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return data;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<int> wait_for_end(ChildProcess& child) {
    std::optional<int> code;
    // Each poll() may be the call that reaps the child, and its result is kept in `code`. After 5
    // seconds without an end the result is empty. A child with piped output should be read to its
    // end first, as it can block on a full pipe and not exit.
    eventually([&] { return (code = child.poll()).has_value(); }, seconds(5));
    return code;
}

std::string random_bytes(std::size_t size) {
    // The fixed seed gives the same bytes in every run. They cover zero bytes and values above
    // 127, which text handling would damage.
    std::mt19937 generator(42);
    std::string data(size, '\0');
    for (auto& byte : data) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return data;
}

std::string probe() {
    return testkit::test_program("child_process_probe").string();
}

// --- run_process --------------------------------------------------------------------

TEST(ChildProcessRun, CapturesBothStreamsAsBytesAndReportsHowTheChildEnded) {
    struct Case {
        std::vector<std::string> argv;
        std::string stdout_data;
        std::string stderr_data;
        int returncode;
    };
    using namespace std::string_literals;
    // An exit status is reported as it is, and a death by signal as the negative signal number, so
    // SIGTERM gives -15 and cannot be confused with an exit code. Output written before the signal
    // is kept. The `s` suffix keeps the zero byte in the expected text, where a plain literal
    // would end after 'a'. In the last row the empty argument must arrive as an argument of its
    // own.
    for (const auto& c : std::vector<Case>{
             {{"sh", "-c", R"(printf 'a\000b\377\n'; printf 'e\001' >&2)"},
              "a\0b\xff\n"s,
              "e\x01",
              0},
             {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "out\n", "err\n", 3},
             {{"true"}, "", "", 0},
             {{"/bin/false"}, "", "", 1},
             {{"sh", "-c", "exit 255"}, "", "", 255},
             {{"sh", "-c", "echo partial; kill -TERM $$"}, "partial\n", "", -SIGTERM},
             {{"sh", "-c", "kill -KILL $$"}, "", "", -SIGKILL},
             {{"/bin/sh", "-c", "printf %s \"$0|$1|$2\"", "zero", "one two", ""},
              "zero|one two|",
              "",
              0},
         }) {
        SCOPED_TRACE(c.argv.back());
        RunResult result = run_process(c.argv);
        EXPECT_EQ(result.stdout_data, c.stdout_data);
        EXPECT_EQ(result.stderr_data, c.stderr_data);
        EXPECT_EQ(result.returncode, c.returncode);
    }
    expect_no_zombie_children();
}

TEST(ChildProcessRun, RunShellUsesTheHostShell) {
    // Arithmetic, a pipe and `&&` need a shell to work: 6 * 7 is 42, and tr turns its 4 into X.
    RunResult result = run_shell("echo $((6 * 7)) | tr 4 X; which sh >/dev/null && echo found");
    EXPECT_EQ(result.stdout_data, "X2\nfound\n");
    EXPECT_EQ(result.returncode, 0);
}

TEST(ChildProcessRun, LargeInputAndOutputsFlowWithoutDeadlock) {
    const std::string input = random_bytes(4 * 1024 * 1024);
    RunOptions options;
    options.input = input;
    // cat writes while we still write; both outputs exceed any pipe buffer.
    RunResult result = run_process({"sh", "-c", "cat; head -c 3000000 /dev/zero >&2"}, options);
    EXPECT_EQ(result.returncode, 0);
    // The comparison sits inside EXPECT_TRUE so that a mismatch prints a size and not megabytes of
    // bytes.
    EXPECT_TRUE(result.stdout_data == input) << "stdout size " << result.stdout_data.size();
    EXPECT_EQ(result.stderr_data, std::string(3000000, '\0'));

    options.input = "line one\nline two\n";
    EXPECT_EQ(run_process({"cat"}, options).stdout_data, "line one\nline two\n");
    // An empty input must still reach end of file, or wc would wait for more and not print its
    // count.
    options.input = "";
    EXPECT_EQ(run_process({"wc", "-c"}, options).stdout_data, "0\n");
    // Without input, stdin is the null device.
    EXPECT_EQ(run_process({"wc", "-c"}).stdout_data, "0\n");
}

TEST(ChildProcessRun, AnOutputBeyondTheCapKillsTheChild) {
    // A small cap: going past it is the case, not the size of the default one.
    RunOptions options;
    options.timeout_s = 60;
    options.max_output_bytes = 1024 * 1024;
    // One byte over the limit, 1048577 for a cap of 1 MiB, is enough to cross it.
    const std::string over_cap = std::to_string(options.max_output_bytes + 1);
    struct Case {
        std::string command;
        std::string message;
    };
    // The sleep keeps the shell alive after the flood, so an early return shows that it was
    // killed. The 30 second bound below is under both the 100 second sleep and the 60 second
    // timeout.
    const Case cases[] = {
        {"head -c " + over_cap + " /dev/zero; sleep 100",
         "Program 'sh' wrote more than 1 MiB to its standard output"},
        {"head -c " + over_cap + " /dev/zero >&2; sleep 100",
         "Program 'sh' wrote more than 1 MiB to its standard error"},
    };
    for (const auto& c : cases) {
        auto started = steady_clock::now();
        SCOPED_TRACE(c.command);
        auto e = testkit::thrown<ProcessOutputTooLarge>([&] {
            run_process({"sh", "-c", c.command}, options);
        });
        EXPECT_EQ(std::string(e->what()), c.message);
        EXPECT_LT(steady_clock::now() - started, seconds(30)) << "not killed: " << c.command;
    }
    expect_no_zombie_children();
    // The message for the default cap is checked on an exception built by hand, without producing
    // 64 MiB of output.
    EXPECT_EQ(std::string(ProcessOutputTooLarge({"sh", "-c", "yes"}, "standard output",
                                                RunOptions{}.max_output_bytes)
                              .what()),
              "Program 'sh' wrote more than 64 MiB to its standard output");
}

TEST(ChildProcessRun, AChildThatDoesNotReadItsInputIsNoError) {
    RunOptions options;
    options.input = random_bytes(4 * 1024 * 1024);
    // `true` exits while most of the 4 MiB is still unwritten, so writing to its closed pipe
    // fails. That has to count as the end of the input, not as a failed run or a SIGPIPE that
    // kills the test.
    EXPECT_EQ(run_process({"true"}, options).returncode, 0);
    RunResult result = run_process({"head", "-c", "10"}, options);
    EXPECT_EQ(result.returncode, 0);
    EXPECT_EQ(result.stdout_data, options.input->substr(0, 10));
}

TEST(ChildProcessRun, EnvironmentOverridesReachOnlyTheChild) {
    ::setenv("QUARVEL_CP_EXISTING", "ours", 1);
    ::unsetenv("QUARVEL_CP_NEW");
    RunOptions options;
    options.environment = {{"QUARVEL_CP_EXISTING", "theirs"}, {"QUARVEL_CP_NEW", "a b=c"}};
    RunResult result = run_process({"env"}, options);

    std::istringstream lines(result.stdout_data);
    // The variables are counted because an override must replace the inherited entry: with two
    // entries of one name, it depends on the program which value it sees.
    int existing = 0;
    int added = 0;
    bool path_kept = false;
    for (std::string line; std::getline(lines, line);) {
        existing += line.starts_with("QUARVEL_CP_EXISTING=");
        added += line.starts_with("QUARVEL_CP_NEW=");
        EXPECT_NE(line, "QUARVEL_CP_EXISTING=ours");
        path_kept = path_kept || line == std::string("PATH=") + std::getenv("PATH");
    }
    EXPECT_EQ(existing, 1);
    EXPECT_EQ(added, 1);
    EXPECT_NE(result.stdout_data.find("QUARVEL_CP_EXISTING=theirs\n"), std::string::npos);
    EXPECT_NE(result.stdout_data.find("QUARVEL_CP_NEW=a b=c\n"), std::string::npos);
    // Overrides are laid over the inherited environment and do not replace it as a whole.
    EXPECT_TRUE(path_kept);
    EXPECT_STREQ(std::getenv("QUARVEL_CP_EXISTING"), "ours");
    EXPECT_EQ(std::getenv("QUARVEL_CP_NEW"), nullptr);
    ::unsetenv("QUARVEL_CP_EXISTING");
}

TEST(ChildProcessRun, StartFailuresTellAMissingProgramFromARefusedOne) {
    testkit::ScratchDir dir;
    auto plain = dir.write("not-executable", "#!/bin/sh\necho no\n");
    auto script = dir.write("quarvel-cp-script", "#!/bin/sh\necho script ran\n");
    ::chmod(plain.c_str(), 0644);
    ::chmod(script.c_str(), 0755);
    std::filesystem::create_directory(dir.path() / "a-directory");
    // The directory entry comes first on this PATH, so a search has to step over something that
    // exists but cannot be run.
    std::map<std::string, std::string> on_path{
        {"PATH",
         (dir.path() / "a-directory").string() + ":" + dir.path().string() + ":/usr/bin:/bin"}};

    struct Case {
        std::string program;
        std::map<std::string, std::string> environment;
        int error_number;
    };
    // Not found and found but not executable must stay apart. 'not-executable' is looked up by its
    // bare name here and still gives EACCES, so the search remembers the refusal instead of ending
    // with ENOENT.
    for (const auto& c : std::vector<Case>{
             {"/nonexistent-dir/quarvel-cp-prog", {}, ENOENT},
             {"quarvel-cp-no-such-program", {}, ENOENT},
             {"quarvel-cp-no-such-program", on_path, ENOENT},
             {"", {}, ENOENT},
             {plain.string(), {}, EACCES},
             {"not-executable", on_path, EACCES},
             {(dir.path() / "a-directory").string(), {}, EACCES},
         }) {
        SCOPED_TRACE(c.program);
        RunOptions run_options;
        run_options.environment = c.environment;
        StartOptions start_options;
        start_options.environment = c.environment;
        // Both interfaces must report a failed start in the same way, so each case runs through
        // run_process and then through ChildProcess::start.
        for (int api = 0; api < 2; ++api) {
            auto e = testkit::thrown<ProcessStartError>([&] {
                if (api == 0) {
                    run_process({c.program, "arg"}, run_options);
                } else {
                    ChildProcess::start({c.program, "arg"}, start_options);
                }
            });
            EXPECT_EQ(e->error_number(), c.error_number);
            EXPECT_EQ(e->program_missing(), c.error_number == ENOENT);
            EXPECT_EQ(e->start_refused(), c.error_number == EACCES);
            // An empty output path tells that the program itself could not be started, not that
            // one of its output files could not be opened.
            EXPECT_TRUE(e->output_path().empty());
            EXPECT_NE(std::string(e->what()).find(c.program), std::string::npos) << e->what();
        }
    }
    // A bare name is searched on the child's PATH, past entries that are not executable.
    RunOptions options;
    options.environment = on_path;
    // The same PATH now leads to a file with its execute bit set, and the search gets as far as
    // running it.
    EXPECT_EQ(run_process({"quarvel-cp-script"}, options).stdout_data, "script ran\n");
    expect_no_zombie_children();
}

TEST(ChildProcessRun, TimeoutKillsTheWholeProcessTreeAndKeepsThePartialOutput) {
    // The half second lasts 100 ms: time enough for the shell to print, on a loaded machine too.
    FastClock clock(5);
    RunOptions options;
    options.timeout_s = 0.5;
    // The shell prints its own pid, starts a sleep in the background, prints that pid too and then
    // waits in a second sleep. Killing the shell alone would leave both sleeps running with the
    // output pipes open.
    std::vector<std::string> argv{"sh", "-c",
                                  "echo $$; sleep 100 & echo $!; echo err >&2; sleep 100"};
    auto started = quarvel::steady_now();
    auto e = testkit::thrown<ProcessTimeout>([&] { run_process(argv, options); });
    // Both times come from the project's clock, which runs five times as fast here, so the upper
    // bound of 2500 ms is half a second of real time.
    auto elapsed = quarvel::steady_now() - started;
    EXPECT_GE(elapsed, milliseconds(500));
    EXPECT_LT(elapsed, milliseconds(2500));
    EXPECT_EQ(e->argv(), argv);
    EXPECT_EQ(e->timeout_s(), 0.5);
    EXPECT_EQ(e->stderr_data(), "err\n");
    EXPECT_EQ(std::string(e->what()), "Program 'sh' timed out after 0.5 seconds");
    std::istringstream pids(e->stdout_data());
    pid_t shell = 0;
    pid_t background = 0;
    ASSERT_TRUE(pids >> shell >> background) << e->stdout_data();
    // The shell was ours and is reaped; the background sleep (by now nobody's child of
    // ours) is dead too.
    EXPECT_FALSE(process_entry(shell).has_value());
    EXPECT_TRUE(eventually([&] { return process_dead(background); }));
    // The shell leads its own process group, so its pid is also the group id to look up.
    EXPECT_TRUE(eventually([&] { return testkit::live_group_members(shell).empty(); }));
    expect_no_zombie_children();
}

TEST(ChildProcessRun, ChildrenStartWithACleanSignalStateInTheirOwnGroup) {
    // The probe blocks SIGINT/SIGTERM/SIGHUP/SIGPIPE/SIGUSR1 (interruption::install) and then
    // ignores SIGPIPE and SIGHUP; the test binary itself may have been started with SIGINT
    // ignored.
    RunResult result = run_process({probe(), "sigstate"});
    ASSERT_EQ(result.returncode, 0) << result.stderr_data;
    // In the /proc masks signal n is bit n - 1, so SIGINT, number 2, is 0x2 and SIGTERM, number
    // 15, is 0x4000.
    const unsigned long long handled = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1)) |
                                       (1ULL << (SIGHUP - 1)) | (1ULL << (SIGPIPE - 1)) |
                                       (1ULL << (SIGUSR1 - 1));
    int children = 0;
    std::istringstream lines(result.stdout_data);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("SigBlk:")) {
            ++children;
            // The label is 7 characters long, and the rest of the line is a hexadecimal mask. No
            // signal at all may be blocked, while for ignored ones just the handled signals count,
            // as others may come from whoever started the tests.
            EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16), 0u) << line;
        }
        if (line.starts_with("SigIgn:")) {
            EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16) & handled, 0u) << line;
        }
    }
    // Without this count an empty output would pass, since the checks in the loop would not run.
    EXPECT_EQ(children, 2) << result.stdout_data;

    // Its own process group: cat's pid is its group's id.
    RunResult stat = run_process({"cat", "/proc/self/stat"});
    // The second field of the stat line is the program name in brackets, which may itself hold
    // spaces or brackets, so parsing starts after the last closing one. State, parent pid and
    // group id follow in that order.
    std::istringstream fields(stat.stdout_data.substr(stat.stdout_data.rfind(')') + 1));
    char state;
    pid_t ppid;
    pid_t pgrp;
    fields >> state >> ppid >> pgrp;
    EXPECT_EQ(ppid, getpid());
    EXPECT_EQ(pgrp, std::stoi(stat.stdout_data));
}

TEST(ChildProcessRun, ChildrenSeeOnlyTheStandardDescriptors) {
    // A descriptor someone opened without close-on-exec must not reach the child either.
    int careless = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(careless, 0);
    RunOptions with_input;
    with_input.input = "x";
    // The three variants differ in how the standard descriptors are made: null device or pipe for
    // stdin, and collected or separately piped outputs. In none of them may a pipe end or the
    // careless descriptor show up as number 3 or higher.
    EXPECT_EQ(run_process({probe(), "fds"}).stdout_data, "0 1 2\n");
    EXPECT_EQ(run_process({probe(), "fds"}, with_input).stdout_data, "0 1 2\n");
    StartOptions piped;
    piped.stdout_route = OutputRoute::pipe();
    piped.stderr_route = OutputRoute::pipe();
    auto child = ChildProcess::start({probe(), "fds"}, piped);
    EXPECT_EQ(read_to_end(child.stdout_fd()), "0 1 2\n");
    EXPECT_EQ(wait_for_end(child), 0);
    ::close(careless);
}

TEST(ChildProcessRun, LeavesNoDescriptorBehind) {
    testkit::ScratchDir dir;
    // One round goes through the normal ends and the failing ones: success, input, timeout,
    // missing program, routed outputs, a dropped child and an output file that cannot be opened.
    // Descriptors opened before a failure have to be closed on that path too.
    auto exercise = [&] {
        run_process({"true"});
        RunOptions options;
        options.input = "abc";
        run_process({"cat"}, options);
        options.timeout_s = 0.05;
        EXPECT_THROW(run_process({"sleep", "10"}, options), ProcessTimeout);
        EXPECT_THROW(run_process({"quarvel-cp-no-such-program"}), ProcessStartError);
        StartOptions start;
        start.stdout_route = OutputRoute::pipe();
        start.stderr_route = OutputRoute::file((dir.path() / "err").string());
        {
            auto child = ChildProcess::start({"true"}, start);
            wait_for_end(child);
        }
        {
            ChildProcess::start({"sleep", "0.05"}, start);  // dropped while it runs
        }
        start.stderr_route = OutputRoute::file((dir.path() / "missing" / "err").string());
        EXPECT_THROW(ChildProcess::start({"true"}, start), ProcessStartError);
    };
    // The lasting descriptors (interruption's wake descriptor, the reaper's) exist from
    // here on: the reaper starts with the first child dropped while it still runs.
    exercise();
    // The first round may find its dropped child already ended. This one sleeps long enough to be
    // still running when its handle goes, and waiting for its pid to vanish lets the reaper settle
    // before the descriptors are listed.
    pid_t warm_up = ChildProcess::start({"sleep", "0.1"}).pid();
    EXPECT_TRUE(eventually([&] { return !process_entry(warm_up).has_value(); }));
    auto before = testkit::open_fds();
    exercise();
    // The last dropped child may still be running, and its descriptors held, so the list is polled
    // until it matches. The plain comparison after it prints both lists if they differ.
    EXPECT_TRUE(eventually([&] { return testkit::open_fds() == before; }));
    EXPECT_EQ(testkit::open_fds(), before);
}

TEST(ChildProcessRun, AnInterruptionEndsTheWaitPromptlyAndKillsTheChild) {
    // The interruption happens inside the probe, so it cannot disturb the test program itself. The
    // probe judges the outcome and ends its output with 'ok'.
    for (std::string mode : {"interrupt", "signal"}) {
        SCOPED_TRACE(mode);
        RunOptions options;
        options.timeout_s = 30;
        RunResult result = run_process({probe(), mode}, options);
        EXPECT_EQ(result.returncode, 0) << result.stdout_data << result.stderr_data;
        EXPECT_TRUE(result.stdout_data.ends_with("ok\n")) << result.stdout_data;
    }
}

// --- ChildProcess -------------------------------------------------------------------

TEST(ChildProcessStart, RoutesEachOutputWhereAsked) {
    testkit::ScratchDir scratch;
    auto dir = std::filesystem::canonical(scratch.path());  // as readlink shows it
    // The file starts with old text so that the exact comparison later shows it was emptied. Its
    // path is then rebuilt from the canonical directory.
    auto both = scratch.write("both.txt", "old content that must go away\n").string();
    both = (dir / "both.txt").string();
    auto out_file = (dir / "out.txt").string();
    auto err_file = (dir / "err.txt").string();
    // A process learns its umask by setting a new one, so it is set to 0 and put back at once.
    mode_t umask_value = ::umask(0);
    ::umask(umask_value);
    char our_stdout[256] = {};
    // readlink adds no terminating zero; the zeroed buffer and the one byte held back provide it.
    ASSERT_GT(::readlink("/proc/self/fd/1", our_stdout, sizeof our_stdout - 1), 0);
    // Where the shell's own descriptors 0 and 1 lead (dash redirects in the shell itself,
    // so readlink's output goes through a command substitution).
    const std::string where =
        "echo out; echo err >&2; x=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); echo \"$x\" >&2";

    struct Case {
        const char* name;
        OutputRoute out;
        OutputRoute err;
        std::string piped_out;  // read from stdout_fd()
        std::string piped_err;  // read from stderr_fd()
        std::map<std::string, std::string> files;
    };
    // When one file takes both outputs, they must share a single file position, or the 'err' line
    // would overwrite 'out' at the start of the file. The expected error text for two pipes stops
    // at 'pipe:' because the number that follows differs from run to run.
    for (const auto& c : std::vector<Case>{
             {"pipes",
              OutputRoute::pipe(),
              OutputRoute::pipe(),
              "out\n",
              "err\n/dev/null\npipe:",
              {}},
             {"one file for both",
              OutputRoute::file(both),
              OutputRoute::file(both),
              "",
              "",
              {{both, "out\nerr\n/dev/null\n" + both + "\n"}}},
             {"two files",
              OutputRoute::file(out_file),
              OutputRoute::file(err_file),
              "",
              "",
              {{out_file, "out\n"}, {err_file, "err\n/dev/null\n" + out_file + "\n"}}},
             {"null and pipe",
              OutputRoute::null(),
              OutputRoute::pipe(),
              "",
              "err\n/dev/null\n/dev/null\n",
              {}},
             {"inherit and pipe",
              OutputRoute::inherit(),
              OutputRoute::pipe(),
              "",
              "err\n/dev/null\n" + std::string(our_stdout) + "\n",
              {}},
         }) {
        SCOPED_TRACE(c.name);
        StartOptions options;
        options.stdout_route = c.out;
        options.stderr_route = c.err;
        auto child = ChildProcess::start({"sh", "-c", where}, options);
        EXPECT_EQ(child.stdout_fd() >= 0, c.out.kind == OutputRoute::Kind::Pipe);
        EXPECT_EQ(child.stderr_fd() >= 0, c.err.kind == OutputRoute::Kind::Pipe);
        // Reading one pipe to its end before the other works because these outputs are a few
        // lines. A child that filled the second pipe meanwhile would block and not close the
        // first.
        std::string out = child.stdout_fd() >= 0 ? read_to_end(child.stdout_fd()) : "";
        std::string err = child.stderr_fd() >= 0 ? read_to_end(child.stderr_fd()) : "";
        EXPECT_EQ(wait_for_end(child), 0);
        EXPECT_EQ(out, c.piped_out);
        EXPECT_EQ(err.substr(0, c.piped_err.size()), c.piped_err);
        for (const auto& [path, content] : c.files) {
            EXPECT_EQ(testkit::read_file(path), content) << path;
            struct stat info;
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            // The umask takes bits away from 0644: with 022 nothing changes, with 077 the mode is
            // 0600.
            EXPECT_EQ(info.st_mode & 0777, 0644 & ~umask_value);
        }
    }
}

TEST(ChildProcessStart, APipeGetsTheCapacityAskedFor) {
    for (size_t asked : {size_t{0}, size_t{1024 * 1024}}) {
        StartOptions options;
        options.stdout_route = OutputRoute::pipe(asked);
        ChildProcess child = ChildProcess::start({"/bin/true"}, options);
        int capacity = ::fcntl(child.stdout_fd(), F_GETPIPE_SZ);
        if (asked == 0) {
            EXPECT_EQ(capacity, 64 * 1024);  // the system's default
        } else {
            // The kernel rounds a requested capacity up, so the result may be larger than what was
            // asked for.
            EXPECT_GE(capacity, static_cast<int>(asked));
        }
    }
}

TEST(ChildProcessStart, AnOutputFileThatCannotBeOpenedStartsNothing) {
    StartOptions options;
    options.stdout_route = OutputRoute::file("/nonexistent-dir/out.txt");
    // The number of children is taken before the attempt and compared afterwards, so neither a
    // running child nor a zombie may remain from the failed start.
    auto children = children_of().size();
    auto e = testkit::thrown<ProcessStartError>([&] {
        ChildProcess::start({"sh", "-c", "echo started"}, options);
    });
    EXPECT_EQ(e->error_number(), ENOENT);
    EXPECT_EQ(e->output_path(), "/nonexistent-dir/out.txt");
    // The error number is ENOENT here too, but it belongs to the output file, so it must not be
    // read as a missing program.
    EXPECT_FALSE(e->program_missing());
    EXPECT_EQ(std::string(e->what()),
              "Cannot open the output file '/nonexistent-dir/out.txt' of program 'sh': "
              "No such file or directory");
    EXPECT_EQ(children_of().size(), children);
}

TEST(ChildProcessStart, PollNeverBlocksAndGivesTheExitCodeOnceEnded) {
    struct Case {
        std::string command;
        int returncode;
    };
    // Each child runs until the test opens its gate, however slow the machine.
    testkit::ScratchDir dir;
    const std::string gate = (dir.path() / "gate").string();
    const std::string wait_for_gate = "until [ -e '" + gate + "' ]; do sleep 0.01; done; ";
    for (const auto& c :
         std::vector<Case>{{"true", 0}, {"exit 7", 7}, {"kill -USR1 $$", -SIGUSR1}}) {
        SCOPED_TRACE(c.command);
        // The gate left by the previous case is removed first, or the next child would run
        // straight through and the poll below could find it ended.
        std::filesystem::remove(gate);
        auto child = ChildProcess::start({"sh", "-c", wait_for_gate + c.command});
        EXPECT_GT(child.pid(), 0);
        auto before = steady_clock::now();
        EXPECT_EQ(child.poll(), std::nullopt);
        EXPECT_LT(steady_clock::now() - before, milliseconds(50));
        dir.write("gate", "");
        EXPECT_EQ(wait_for_end(child), c.returncode);
        // The system hands out an exit status once, so the handle has to keep it for later calls.
        EXPECT_EQ(child.poll(), c.returncode);                 // stays
        EXPECT_FALSE(process_entry(child.pid()).has_value());  // reaped
    }
}

TEST(ChildProcessStart, TerminateSendsSigtermToTheChildsGroup) {
    StartOptions options;
    options.stdout_route = OutputRoute::pipe();
    auto child = ChildProcess::start({"sh", "-c", "sleep 100 & echo $!; wait"}, options);
    std::string line;
    char c;
    // The pid is read byte by byte up to the line end. Waiting for end of file would not do, as
    // the background sleep holds the pipe open too.
    while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') {
        line += c;
    }
    pid_t background = std::stoi(line);
    EXPECT_EQ(child.poll(), std::nullopt);
    child.terminate();
    EXPECT_EQ(wait_for_end(child), -SIGTERM);
    // The shell's own end says nothing about the sleep; its death shows that the signal went to
    // the whole group.
    EXPECT_TRUE(eventually([&] { return process_dead(background); }));
    child.terminate();  // ended and reaped: nothing
    EXPECT_EQ(child.poll(), -SIGTERM);
}

TEST(ChildProcessStart, TerminateAfterTheEndChangesNothing) {
    // Ended and reaped by poll().
    auto reaped = ChildProcess::start({"sh", "-c", "exit 4"});
    EXPECT_EQ(wait_for_end(reaped), 4);
    reaped.terminate();
    EXPECT_EQ(reaped.poll(), 4);

    // Ended but not yet reaped: a zombie ignores the signal, its exit code stays.
    auto zombie = ChildProcess::start({"sh", "-c", "exit 5"});
    // process_entry reads the state without reaping, so the child stays a zombie until the poll()
    // further down collects it.
    ASSERT_TRUE(eventually([&] { return process_entry(zombie.pid())->state == 'Z'; }));
    zombie.terminate();
    EXPECT_EQ(zombie.poll(), 5);
}

TEST(ChildProcessStart, DestructionNeitherWaitsNorSignalsAndLeavesNoZombie) {
    // The children run until the test opens their gates, however slow the machine.
    testkit::ScratchDir dir;
    auto gated = [&](const std::string& gate) {
        return std::vector<std::string>{
            "sh", "-c", "until [ -e '" + (dir.path() / gate).string() + "' ]; do sleep 0.01; done"};
    };
    pid_t running;
    {
        auto child = ChildProcess::start(gated("first"));
        running = child.pid();
        auto before = steady_clock::now();
        { ChildProcess dropped = std::move(child); }
        // The child is still waiting for its gate, so a destructor that waited for it would hang
        // here and not just be slow.
        EXPECT_LT(steady_clock::now() - before, milliseconds(100));
        EXPECT_EQ(child.pid(), -1);
        child.terminate();  // moved from: nothing
        EXPECT_EQ(child.poll(), std::nullopt);
    }
    // No signal: the child still sleeps, then the reaper collects it.
    auto entry = process_entry(running);
    ASSERT_TRUE(entry.has_value());
    // A missing entry or a zombie would mean that dropping the handle had ended the child.
    EXPECT_NE(entry->state, 'Z');
    dir.write("first", "");
    EXPECT_TRUE(eventually([&] { return !process_entry(running).has_value(); }));

    // A child that ended before its handle went, and one replaced by move assignment.
    auto ended = ChildProcess::start({"true"});
    pid_t ended_pid = ended.pid();
    // The handle is not polled here, because poll() would reap the child and the assignment below
    // would have nothing left to collect.
    ASSERT_TRUE(eventually([&] { return process_entry(ended_pid)->state == 'Z'; }));
    ended = ChildProcess::start(gated("replacing"));
    pid_t replacing = ended.pid();
    // This is checked without waiting: the assignment itself must reap the ended child it
    // replaces, and not leave that for later.
    EXPECT_FALSE(process_entry(ended_pid).has_value());
    { ChildProcess gone = std::move(ended); }
    dir.write("replacing", "");
    EXPECT_TRUE(eventually([&] { return !process_entry(replacing).has_value(); }));
    expect_no_zombie_children();
}

TEST(ChildProcessStart, TheChildIsTerminatedWhenItsOwnerIsKilled) {
    // SIGKILL leaves the owner no clean-up: the kernel itself must tell the child. The stand-in
    // runs until SIGTERM and never looks at its parent, like a real tool.
    StartOptions options;
    options.stdout_route = OutputRoute::pipe();
    auto owner =
        ChildProcess::start({probe(), "owner", testkit::load_tool_stand_in().string()}, options);
    std::string line;
    char c;
    while (::read(owner.stdout_fd(), &c, 1) == 1 && c != '\n') {
        line += c;
    }
    ASSERT_FALSE(line.empty()) << "the owner printed no pid";
    pid_t tool = std::stoi(line);
    ASSERT_FALSE(process_dead(tool));
    ::kill(owner.pid(), SIGKILL);
    // The owner is reaped first, which confirms that it died from SIGKILL and had no chance to
    // pass a signal on.
    EXPECT_EQ(wait_for_end(owner), -SIGKILL);
    bool ended = eventually([&] { return process_dead(tool); });
    EXPECT_TRUE(ended) << "the tool outlived its owner";
    // A tool that survived has lost its owner, so the test ends it here instead of leaving it
    // running after a failure.
    if (!ended) {
        ::kill(tool, SIGKILL);
    }
}

}  // namespace
}  // namespace quarvel
