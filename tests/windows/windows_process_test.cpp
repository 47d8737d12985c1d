// The Windows process layer with a real child (tests/windows/process_tree_probe.cpp), under
// Wine: the command line, the pipes, the job that ends a whole tree, the inherited handles.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quarvel/core/child_process.h"
#include "quarvel/core/run_process.h"
#include "quarvel/core/windows/pipe_io.h"
#include "quarvel/load/bounded_line_reader.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// The folder of the running test program, taken from its own module path, so the probe is found
// beside it whatever the current directory is.
fs::path test_directory() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path();
}

// The full path, so that starting the probe needs no search; the environment test names it without
// a directory instead.
std::string probe() {
    return (test_directory() / "process_tree_probe.exe").string();
}

// Turns two hex digits at a time into one byte: "6869" gives "hi" and an empty text gives an empty
// string. An odd character at the end is dropped, so a carriage return left before the line feed
// does no harm.
std::string unhex(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// The probe's `args` output: the arguments it received.
std::vector<std::string> received_arguments(const std::string& output) {
    // Each line that ends in a line feed is one argument in hex, so an argument that holds a line
    // break still takes one line. An empty line is an empty argument: "61\n\n62\n" gives "a", ""
    // and "b". Text after the last line feed is ignored.
    std::vector<std::string> arguments;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        arguments.push_back(unhex(output.substr(start, end - start)));
    }
    return arguments;
}

// The time is an upper limit: the wait returns as soon as the process ends. A process id that
// cannot be opened counts as ended.
bool process_ended_within(ProcessId pid, DWORD milliseconds) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return true;  // gone already
    }
    bool ended = WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// Reads the number after "grandchild ", which is 11 characters long; std::stoul stops at the line
// end behind it. Without that word the test is marked as failed and 0 comes back, since a function
// that returns a value cannot use the ASSERT macros.
ProcessId grandchild_pid(const std::string& output) {
    std::size_t at = output.find("grandchild ");
    EXPECT_NE(at, std::string::npos) << output;
    return at == std::string::npos ? 0 : std::stoul(output.substr(at + 11));
}

// Reads an overlapped pipe end until it ends, waiting through the wait seam.
std::string read_to_end(WaitHandle pipe) {
    PipeReader reader(pipe);
    std::string data;
    for (;;) {
        std::vector<WaitItem> items{wait_item(reader.wait_handle())};
        // The deadline is set anew for each wait, so the 10 s limit the silence between two pieces
        // of output and not the whole read.
        if (poll_interruptible(items, deadline_after(10)) == 0) {
            ADD_FAILURE() << "the pipe did not end within 10 s";
            return data;
        }
        PipeReader::Outcome outcome;
        // Takes everything that is there before waiting again. The loop leaves with the end of the
        // pipe or with nothing more to read for now; only the latter goes back to the wait.
        while ((outcome = reader.read(data)) == PipeReader::Outcome::data) {
        }
        if (outcome == PipeReader::Outcome::ended) {
            return data;
        }
    }
}

RunOptions run_options(std::optional<double> timeout_s, std::optional<std::string> input = {}) {
    RunOptions options;
    options.timeout_s = timeout_s;
    options.input = std::move(input);
    return options;
}

// Standard error keeps its default route unless asked for. A test that pipes it has to read it
// too, or a talkative child could block on the full pipe.
StartOptions piped(bool stderr_too = false) {
    StartOptions options;
    options.stdout_route = OutputRoute::pipe();
    if (stderr_too) {
        options.stderr_route = OutputRoute::pipe();
    }
    return options;
}

// poll() does not wait, so it is asked every 20 ms for up to 10 s. A child that is still running
// then gives no value, which makes the callers' comparison with an exit code fail.
std::optional<int> poll_until_ended(ChildProcess& child) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
        if (auto code = child.poll()) {
            return code;
        }
        Sleep(20);
    }
    return std::nullopt;
}

// Windows hands a child one command line and not a list, so each argument must survive being
// quoted and split again. Backslashes matter only before a quote: in "C:\dir with space\" the
// blanks call for quotes, and the last backslash must be doubled or it would escape the closing
// one.
TEST(WindowsProcessRun, TrickyArgumentsReachTheChildUnchanged) {
    const std::vector<std::string> tricky{"plain",
                                          "two words",
                                          "",
                                          "\"",
                                          "say \"hi\"",
                                          "back\\slash",
                                          "trailing\\",
                                          "two\\\\",
                                          "\\\"",
                                          "a\\\\\"b c",
                                          "tab\there",
                                          "new\nline",
                                          "  ",
                                          "%PATH%",
                                          "&|<>^",
                                          "ünïcødé ✓ 日本",
                                          "C:\\dir with space\\",
                                          "\"\"",
                                          "x\"\\\"y"};
    std::vector<std::string> argv{probe(), "args"};
    argv.insert(argv.end(), tricky.begin(), tricky.end());
    RunResult result = run_process(argv, run_options(30));
    ASSERT_EQ(result.returncode, 0) << result.stderr_data;
    // The probe reports its own name as the first argument, so the comparison is with the whole
    // argv and not with the tricky ones alone.
    EXPECT_EQ(received_arguments(result.stdout_data), argv);
}

// The blanks are in both the directory and the file name. An unquoted path would be split at the
// first blank, and the first argument received would no longer equal argv[0].
TEST(WindowsProcessRun, AProgramPathWithSpacesStarts) {
    fs::path directory = fs::temp_directory_path() / "quarvel test dir with spaces";
    fs::create_directories(directory);
    fs::path copy = directory / "probe copy.exe";
    // A copy left behind by an earlier run would otherwise make copy_file throw.
    fs::copy_file(probe(), copy, fs::copy_options::overwrite_existing);
    std::vector<std::string> argv{copy.string(), "args", "one", "two three"};
    RunResult result = run_process(argv, run_options(30));
    EXPECT_EQ(received_arguments(result.stdout_data), argv);
    // With an error code remove_all does not throw, so a copy that cannot be deleted yet does not
    // fail the test.
    std::error_code ignored;
    fs::remove_all(directory, ignored);
}

TEST(WindowsProcessRun, CapturesBothOutputsTheExitCodeAndTheInput) {
    RunResult result = run_process({probe(), "exit", "3", "to stdout\n", "to stderr\n"});
    EXPECT_EQ(result.returncode, 3);
    EXPECT_EQ(result.stdout_data, "to stdout\n");
    EXPECT_EQ(result.stderr_data, "to stderr\n");

    // More than the pipes hold, both ways at once: no deadlock.
    std::string input;
    // The numbered lines make a lost, repeated or swapped piece show up as a difference, which a
    // single repeated character would not.
    for (int i = 0; input.size() < 1024 * 1024; ++i) {
        input += "line " + std::to_string(i) + "\n";
    }
    RunResult echoed = run_process({probe(), "cat"}, run_options(60, input));
    EXPECT_EQ(echoed.returncode, 0);
    EXPECT_EQ(echoed.stdout_data.size(), input.size());
    // EXPECT_TRUE on the comparison keeps a mismatch from printing two texts of a megabyte each.
    EXPECT_TRUE(echoed.stdout_data == input);
}

TEST(WindowsProcessRun, EnvironmentOverridesReachOnlyTheChildAndItsPathFindsTheProgram) {
    RunOptions options = run_options(30);
    // Names are case-blind: "path" replaces PATH rather than adding a second one.
    options.environment = {{"path", test_directory().string()},
                           {"QUARVEL_TEST_VALUE", "a b=c ünï"}};
    // The program is named without directory or extension, and the variable is asked for in lower
    // case although it was set in upper case.
    RunResult value = run_process({"process_tree_probe", "env", "quarvel_test_value"}, options);
    EXPECT_EQ(value.stdout_data, "a b=c ünï\n") << value.stderr_data;
    RunResult path = run_process({"process_tree_probe", "env", "PATH"}, options);
    EXPECT_EQ(path.stdout_data, test_directory().string() + "\n");
    // The overrides must not have been set in the test's own process on the way to the child.
    EXPECT_EQ(std::getenv("QUARVEL_TEST_VALUE"), nullptr);
}

TEST(WindowsProcessRun, FailuresToStartTellAMissingProgram) {
    try {
        run_process({"no-such-program-anywhere", "x"});
        FAIL() << "no ProcessStartError";
    } catch (const ProcessStartError& e) {
        EXPECT_TRUE(e.program_missing()) << e.what();
    }
    try {
        // Windows reports a missing directory (ERROR_PATH_NOT_FOUND) differently from a missing
        // file (ERROR_FILE_NOT_FOUND); both have to count as a missing program.
        run_process({(test_directory() / "missing dir" / "missing.exe").string()});
        FAIL() << "no ProcessStartError";
    } catch (const ProcessStartError& e) {
        EXPECT_TRUE(e.program_missing()) << e.what();
    }
}

// 100 bytes against a cap of 10: the run must throw and not return a shortened output.
TEST(WindowsProcessRun, AnOutputBeyondTheCapEndsTheRun) {
    RunOptions small_cap;
    small_cap.max_output_bytes = 10;
    EXPECT_THROW(run_process({probe(), "exit", "0", std::string(100, 'x')}, small_cap),
                 ProcessOutputTooLarge);
}

// The grandchild's process id is known only from the output that the exception carries, so the
// test also fails if the partial output is lost. The probe has 1.5 s to print it.
TEST(WindowsProcessRun, TimeoutEndsTheChildAndTheGrandchildAndKeepsThePartialOutput) {
    auto start = std::chrono::steady_clock::now();
    try {
        run_process({probe(), "grandchild", "30"}, run_options(1.5));
        FAIL() << "no ProcessTimeout";
    } catch (const ProcessTimeout& e) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        ProcessId grandchild = grandchild_pid(e.stdout_data());
        ASSERT_NE(grandchild, 0u);
        EXPECT_TRUE(process_ended_within(grandchild, 5000));
    }
}

// The check itself runs inside the probe, in a process of its own; this test reads only the
// verdict, which is status 0 and a last line "ok".
TEST(WindowsProcessRun, AnInterruptionEndsTheWaitPromptlyAndEndsTheTree) {
    RunResult result = run_process({probe(), "interrupt"}, run_options(60));
    EXPECT_EQ(result.returncode, 0) << result.stdout_data << result.stderr_data;
    EXPECT_TRUE(result.stdout_data.ends_with("ok\n")) << result.stdout_data;
}

TEST(WindowsProcessRun, RunShellUsesTheHostShell) {
    RunResult result = run_shell("echo one && echo \"two three\"");
    EXPECT_EQ(result.returncode, 0);
    // cmd.exe keeps the blank before "&&" and ends its lines in CRLF.
    EXPECT_NE(result.stdout_data.find("one"), std::string::npos) << result.stdout_data;
    // The echo of cmd.exe prints quotes as typed, so finding them bare shows that the command
    // reached the shell without added backslashes.
    EXPECT_NE(result.stdout_data.find("\"two three\"\r\n"), std::string::npos)
        << result.stdout_data;
}

TEST(WindowsChildProcess, PipedOutputAndTheExitCodeOnceEnded) {
    ChildProcess child =
        ChildProcess::start({probe(), "exit", "7", "piped out", "piped err"}, piped(true));
    // Reading one pipe to its end before the other works because the texts are short. A child
    // blocked on a full stderr pipe would never end its stdout.
    EXPECT_EQ(read_to_end(child.stdout_fd()), "piped out");
    EXPECT_EQ(read_to_end(child.stderr_fd()), "piped err");
    EXPECT_EQ(poll_until_ended(child), 7);
    // An ended child: termination changes nothing.
    child.terminate();
    // The exit code stays available after the first poll that returned it, and terminate() must
    // not replace it with its own.
    EXPECT_EQ(child.poll(), 7);
}

// Two separate openings of the file, each writing from position 0, would leave only "err;" where
// "out;" had been.
TEST(WindowsChildProcess, BothOutputsToOneFileKeepBoth) {
    fs::path file = fs::temp_directory_path() / "quarvel-child-output.txt";
    StartOptions to_file;
    to_file.stdout_route = OutputRoute::file(file.string());
    to_file.stderr_route = OutputRoute::file(file.string());
    ChildProcess child = ChildProcess::start({probe(), "exit", "0", "out;", "err;"}, to_file);
    ASSERT_EQ(poll_until_ended(child), 0);
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    // Windows can refuse to delete a file that is still open.
    in.close();
    EXPECT_EQ(content.str(), "out;err;");
    fs::remove(file);
}

TEST(WindowsChildProcess, TerminateEndsTheToolAndItsChildren) {
    ChildProcess child = ChildProcess::start({probe(), "grandchild", "30"}, piped());
    PipeReader reader(child.stdout_fd());
    std::string output;
    // Waits for the whole line, because a process id cut short would still parse as a number, but
    // a wrong one.
    while (output.find('\n') == std::string::npos) {
        std::vector<WaitItem> items{wait_item(reader.wait_handle())};
        ASSERT_GT(poll_interruptible(items, deadline_after(10)), 0) << "no grandchild line";
        ASSERT_NE(reader.read(output), PipeReader::Outcome::ended) << output;
    }
    ProcessId grandchild = grandchild_pid(output);
    // No value means that the child still runs, so the ends seen below come from terminate().
    EXPECT_EQ(child.poll(), std::nullopt);
    child.terminate();
    EXPECT_EQ(poll_until_ended(child), TERMINATED_EXIT_CODE);
    EXPECT_TRUE(process_ended_within(grandchild, 5000));
}

TEST(WindowsChildProcess, NoHandleOfOursLeaksIntoTheChild) {
    // An inheritable handle, as a careless library might leave one: a pipe whose write end,
    // once we close ours, ends the pipe only if no child holds a copy.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    // The child starts while our write end is open and inheritable, and must still be running at
    // the check below: a copy held by an ended child would be closed already.
    ChildProcess child = ChildProcess::start({probe(), "sleep", "30"});
    CloseHandle(write_end);
    DWORD available = 0;
    // Peeking returns at once, where a read would block if the child held a copy. In that case the
    // call would succeed with 0 bytes available instead of reporting a broken pipe.
    EXPECT_FALSE(PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(read_end);
    child.terminate();
    EXPECT_EQ(poll_until_ended(child), TERMINATED_EXIT_CODE);
}

TEST(WindowsChildProcess, TheLineReaderReadsAToolsOutputThroughTheWait) {
    // "last" has no line feed, yet it must come out as a line before the reader reports the end.
    ChildProcess child = ChildProcess::start({probe(), "exit", "0", "one\ntwo\nlast"}, piped());
    BoundedLineReader reader(child.stdout_fd(), 64);
    std::vector<std::string> lines;
    for (;;) {
        BoundedLineReader::Result read = reader.next(deadline_after(10));
        ASSERT_NE(read.status, BoundedLineReader::Status::timed_out);
        if (read.status == BoundedLineReader::Status::ended) {
            break;
        }
        lines.emplace_back(read.line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "last"}));
    EXPECT_EQ(poll_until_ended(child), 0);
}

}  // namespace
}  // namespace quarvel
