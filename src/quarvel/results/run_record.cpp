/*
 * Keeps one process-wide Record that is filled through free functions and rendered to files by
 * write_outputs. begin comes first and wipes what an earlier run left; begin_load_test and
 * end_load_test then bracket each test, and finish closes the run together with a test still open.
 * Writing does not change the record, so it can be done at any stage.
 */
#include "quarvel/results/run_record.h"

#include <chrono>
#include <exception>

#include "quarvel/core/console.h"
#include "quarvel/core/error_report.h"
#include "quarvel/core/log.h"
#include "quarvel/core/quoted.h"
#include "quarvel/results/atomic_file.h"
#include "quarvel/results/html_report.h"
#include "quarvel/results/results_json.h"

namespace quarvel::run_record {
namespace {

struct Record {
    OutputFiles files;
    RunResults results;
    // An index and not a pointer, since adding a load test may move the vector's elements.
    std::optional<size_t> current;  // index into results.load_tests
};

Record& record() {
    static Record instance;
    return instance;
}

// render is called inside the try, so an error while building the text is reported like a failed
// write, and the other file still gets its turn.
template <typename Render>
void write_one(const std::string& path, const Render& render) {
    try {
        write_file_atomically(path, render());
    } catch (...) {
        std::string text = "Unable to write the results to " + quoted(path) + ": " +
                           _format_exception(std::current_exception());
        log::write(text);
        console::write(console::Stream::Err, "WARNING: " + text + "\n");
    }
}

}  // namespace

double now_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void begin(const OutputFiles& files, const std::string& program_version) {
    Record& r = record();
    r = Record{};
    r.files = files;
    r.results.started_at_s = now_s();
    r.results.program_version = program_version;
}

RunResults& results() {
    return record().results;
}

LoadTestRecord* current_load_test() {
    Record& r = record();
    return r.current ? &r.results.load_tests[*r.current] : nullptr;
}

// The returned reference holds only until the next call, whose push_back may reallocate the list.
LoadTestRecord& begin_load_test(int test_number, long long camera_count) {
    Record& r = record();
    LoadTestRecord load_test;
    load_test.test_number = test_number;
    load_test.camera_count = camera_count;
    load_test.started_at_s = now_s();
    r.results.load_tests.push_back(std::move(load_test));
    r.current = r.results.load_tests.size() - 1;
    return r.results.load_tests.back();
}

void end_load_test(LoadTestStatus status, std::vector<IssueRecord> issues) {
    LoadTestRecord* load_test = current_load_test();
    // With no test open the call changes nothing, so a second close cannot overwrite the first
    // outcome.
    if (!load_test) {
        return;
    }
    load_test->status = status;
    load_test->ended_at_s = now_s();
    load_test->issues = std::move(issues);
    record().current.reset();
}

void finish(const std::string& verdict, int exit_status, std::vector<IssueRecord> issues) {
    if (current_load_test()) {
        // The run ended inside a load test: it shares the run's fate.
        end_load_test(
            verdict == VERDICT_INTERRUPTED ? LoadTestStatus::interrupted : LoadTestStatus::failed,
            issues);
    }
    RunResults& results = record().results;
    results.verdict = verdict;
    results.exit_status = exit_status;
    results.ended_at_s = now_s();
    // Moved only here, because an open load test has been given its own copy above.
    results.issues = std::move(issues);
}

void write_outputs() {
    const Record& r = record();
    if (r.files.json_path) {
        write_one(*r.files.json_path, [&r] { return results_json_text(r.results); });
    }
    if (r.files.html_path) {
        write_one(*r.files.html_path, [&r] { return render_html_report(r.results); });
    }
}

}  // namespace quarvel::run_record
