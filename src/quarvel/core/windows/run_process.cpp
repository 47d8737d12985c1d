#include "quarvel/core/run_process.h"

#include <windows.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "quarvel/core/platform_errors.h"
#include "quarvel/core/unique_fd.h"
#include "quarvel/core/windows/pipe_io.h"
#include "quarvel/core/windows/spawn.h"
#include "quarvel/core/windows/wide_text.h"
#include "quarvel/core/windows_command_line.h"

namespace quarvel {

namespace {

// Reads in a row from one output before the others get their turn; the event of an output
// read this often stays signalled, so the next wait comes back to it at once.
constexpr int READS_PER_TURN = 16;

// The child's two outputs as they come, each held to `max_bytes`.
class OutputCollector {
public:
    OutputCollector(const std::vector<std::string>& argv, std::size_t max_bytes,
                    WaitHandle stdout_end, WaitHandle stderr_end)
        : argv_(argv),
          max_bytes_(max_bytes),
          outputs_{{{PipeReader(stdout_end), {}, "standard output"},
                    {PipeReader(stderr_end), {}, "standard error"}}} {}

    // The outputs still open, to wait on.
    void add_to(std::vector<WaitItem>& items) const {
        for (const Output& output : outputs_) {
            if (output.reader) {
                items.push_back(wait_item(output.reader->wait_handle()));
            }
        }
    }

    // Reads what the output of `handle` has, when it is one of ours (closed at its end);
    // false for any other handle. Throws ProcessOutputTooLarge past the limit.
    bool read_if_ours(WaitHandle handle) {
        for (Output& output : outputs_) {
            if (output.reader && output.reader->wait_handle() == handle) {
                for (int reads = 0; reads < READS_PER_TURN; ++reads) {
                    PipeReader::Outcome outcome = output.reader->read(output.data);
                    if (outcome == PipeReader::Outcome::ended) {
                        output.reader.reset();
                    }
                    if (output.data.size() > max_bytes_) {
                        throw ProcessOutputTooLarge(argv_, output.name, max_bytes_);
                    }
                    if (outcome != PipeReader::Outcome::data) {
                        break;
                    }
                }
                return true;
            }
        }
        return false;
    }

    // Takes what a killed child left in the pipes, without ever waiting: a descendant
    // outside the job may still hold the write ends.
    void drain() {
        for (Output& output : outputs_) {
            for (int reads = 0; output.reader && reads < 1024; ++reads) {
                if (output.reader->read(output.data) != PipeReader::Outcome::data) {
                    break;
                }
            }
        }
    }

    std::string take_stdout() { return std::move(outputs_[0].data); }
    std::string take_stderr() { return std::move(outputs_[1].data); }

private:
    struct Output {
        std::optional<PipeReader> reader;
        std::string data;
        const char* name;
    };

    const std::vector<std::string>& argv_;
    std::size_t max_bytes_;
    std::array<Output, 2> outputs_;
};

// A started child that is killed (its whole job) and waited for on every way out but the
// end of the run.
class ChildGuard {
public:
    explicit ChildGuard(SpawnedChild child) : child_(std::move(child)) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (child_.process) {
            kill_and_wait(child_);
        }
    }
    WaitHandle process() const { return child_.process.get(); }
    void kill_now() { kill_and_wait(child_); }
    // The run is over: what the child left running may go on (its job is no kill-on-close one).
    void dismiss() { child_ = {}; }

private:
    SpawnedChild child_;
};

RunResult run(const std::vector<std::string>& argv, const std::string& command_line,
              const RunOptions& options) {
    QUARVEL_ASSERT(!argv.empty());
    interruption::check();  // no child for a run that is already unwinding

    Pipe out = make_pipe(OurEnd::Reads);
    Pipe err = make_pipe(OurEnd::Reads);
    UniqueFd child_stdin;
    UniqueFd input_end;
    if (options.input) {
        Pipe in = make_pipe(OurEnd::Writes);
        child_stdin = std::move(in.read_end);
        input_end = std::move(in.write_end);
    } else {
        child_stdin = open_null();
    }
    ChildGuard child(spawn_command_line(
        argv[0], command_line, options.environment,
        {child_stdin.get(), out.write_end.get(), err.write_end.get()}, ChildEnd::Own));
    Deadline deadline = options.timeout_s ? deadline_after(*options.timeout_s) : Deadline{};
    // Our copies of the child's ends go, so that the pipes end when the child and its
    // descendants have closed theirs.
    child_stdin.reset();
    out.write_end.reset();
    err.write_end.reset();
    OutputCollector output(argv, options.max_output_bytes, out.read_end.get(), err.read_end.get());
    std::optional<PipeWriter> input_writer;
    if (input_end) {
        input_writer.emplace(input_end.get());
    }

    // Reading both outputs until they end, writing the input as the child takes it, and
    // noting the child's end through its process handle, all in one wait loop, so no pipe
    // can fill up and stall the child.
    std::string_view input = options.input ? std::string_view(*options.input) : std::string_view{};
    bool exited = false;
    std::vector<WaitItem> items;
    for (;;) {
        if (input_writer && input.empty() && !input_writer->pending()) {
            input_writer.reset();
            input_end.reset();  // all written: end of file for the child
        }
        items.clear();
        output.add_to(items);
        if (input_writer) {
            items.push_back(wait_item(input_writer->wait_handle()));
        }
        if (!exited) {
            items.push_back(wait_item(child.process()));
        }
        if (items.empty()) {
            break;
        }
        if (poll_interruptible(items, deadline) == 0) {
            child.kill_now();
            output.drain();
            throw ProcessTimeout(argv, *options.timeout_s, output.take_stdout(),
                                 output.take_stderr());
        }
        for (const WaitItem& ready : items) {
            if (!is_ready(ready) || output.read_if_ours(ready.handle)) {
                continue;
            }
            if (input_writer && ready.handle == input_writer->wait_handle()) {
                if (input_writer->write(input) == PipeWriter::Outcome::broken) {
                    input_writer.reset();  // the child does not read (all of) its input
                    input_end.reset();
                    input = {};
                }
            } else if (ready.handle == child.process()) {
                exited = true;
            }
        }
    }
    RunResult result;
    result.returncode = exit_code_of(child.process());
    child.dismiss();
    result.stdout_data = output.take_stdout();
    result.stderr_data = output.take_stderr();
    return result;
}

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
    QUARVEL_ASSERT(!argv.empty());
    return run(argv, windows_command_line(argv), options);
}

RunResult run_shell(const std::string& command_line, const RunOptions& options) {
    // cmd.exe takes the rest of its command line as it is: /s drops only the outer quotes.
    wchar_t comspec[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"COMSPEC", comspec, MAX_PATH);
    std::string shell = length > 0 && length < MAX_PATH ? narrow(std::wstring(comspec, length))
                                                        : std::string("cmd.exe");
    return run({shell, "/d", "/s", "/c", command_line},
               "\"" + shell + "\" /d /s /c \"" + command_line + "\"", options);
}

}  // namespace quarvel
