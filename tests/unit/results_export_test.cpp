// The results of a run as files: the JSON document and its schema, NaN as null, the atomic
// replacement, the HTML report, and the checks of the paths before a run.

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/progress_line.h"
#include "quarvel/core/quoted.h"
#include "quarvel/results/atomic_file.h"
#include "quarvel/results/html_report.h"
#include "quarvel/results/output_path_check.h"
#include "quarvel/results/results_json.h"
#include "quarvel/results/svg_chart.h"
#include "support/test_support.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using quarvel::testkit::contains;
using quarvel::testkit::read_file;
using quarvel::testkit::ScratchDir;

// JSON has no notation for these values, so the tests put them into the records to see them come
// out as null and never as text in the HTML page.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Builds a sample in which only the time, the CPU usage and the baseline flag vary. A baseline
// sample has no errors during the test although its total is 12, because it is what later samples
// are measured against.
SampleRecord sample(double elapsed_s, std::optional<double> cpu_usage, bool baseline = false) {
    SampleRecord record;
    record.elapsed_s = elapsed_s;
    record.baseline = baseline;
    record.cpu_usage = cpu_usage;
    record.storage_failure_event_count = 0;
    record.tx_rx_errors = 12;
    record.tx_rx_errors_during_test = baseline ? 0 : 1;
    record.swapped_kilobytes = 400;
    record.swapped_during_test_kilobytes = 0;
    record.live_worst_lag_us = 120000;
    record.archive_worst_lag_us = 250000;
    return record;
}

// A run of two load tests, the second failed by a threshold, with values JSON cannot hold.
RunResults two_load_tests() {
    RunResults results;
    // The fraction is exact in binary, so the document must show it as exactly .250.
    results.started_at_s = 1797505700.25;
    results.ended_at_s = 1797505900.5;
    results.program_version = "development";
    results.verdict = "ISSUE";
    results.exit_status = 1;
    // The LL matters: 3 << 30 does not fit in an int of 32 bits.
    results.box = {{"address", "10.0.0.2"}, {"cpu_count", 4}, {"ram_bytes", 3LL << 30}};
    results.server = {{"version", "5.1.0.123"}, {"port", 7001}};
    results.settings = {{"conf", {{"vmsPassword", "********"}}},
                        {"ini", {{"cpuUsageThreshold", 0.5}}}};
    results.thresholds = ThresholdsRecord{};
    LoadTestRecord first;
    first.test_number = 1;
    first.camera_count = 4;
    first.live_stream_count = 4;
    first.archive_stream_count = 1;
    first.status = LoadTestStatus::passed;
    first.started_at_s = results.started_at_s;
    // One sample each of the three kinds of CPU value: absent in the baseline, a normal number,
    // and NaN.
    first.samples = {sample(0.2, std::nullopt, true), sample(60.1, 0.31), sample(120.3, NaN)};
    first.live = StreamTypeRecord{0, 120000};
    first.archive = StreamTypeRecord{0, 250000};
    first.cpu_usage_max = 0.31;
    first.cpu_usage_avg = INF;
    first.clock_comparison = ClockComparisonRecord{60.001, -INF};
    // The copy keeps the samples and statistics of the first test, including NaN and the
    // infinities. Only the number, the camera count, the status and the issues differ.
    LoadTestRecord second = first;
    second.test_number = 2;
    second.camera_count = 8;
    second.status = LoadTestStatus::failed;
    second.issues = {issue_record(std::make_exception_ptr(
        QuarvelIssue("1 issue(s) detected:", nullptr,
                     {std::make_exception_ptr(CpuUsageThresholdExceededIssue(0.9, 0.5))})))};
    // The run and the failed load test hold separate copies of the issue, so a test that edits one
    // leaves the other as it was.
    results.issues = second.issues;
    results.load_tests = {first, second};
    return results;
}

TEST(ResultsJson, ValuesJsonCannotHoldAreNull) {
    auto json = nlohmann::json::parse(results_json_text(two_load_tests()));
    // The const matters: on a json that is not const, operator[] adds a null for a missing key,
    // and the is_null() checks below would pass for a field that was never written.
    const auto& first = json["load_tests"][0];
    EXPECT_TRUE(first["samples"][2]["cpu_usage"].is_null());
    EXPECT_TRUE(first["samples"][0]["cpu_usage"].is_null());  // the baseline has none
    EXPECT_DOUBLE_EQ(first["samples"][1]["cpu_usage"].get<double>(), 0.31);
    EXPECT_TRUE(first["statistics"]["cpu_usage_avg"].is_null());
    EXPECT_TRUE(first["clock_comparison"]["host_s"].is_null());
    EXPECT_DOUBLE_EQ(first["clock_comparison"]["box_s"].get<double>(), 60.001);
    EXPECT_TRUE(json_number(NaN).is_null());
    EXPECT_TRUE(json_number(-INF).is_null());
}

TEST(ResultsJson, HoldsTheRunTheLoadTestsAndTheIssues) {
    auto json = nlohmann::json::parse(results_json_text(two_load_tests()));
    EXPECT_EQ(json["schema_version"], RESULTS_SCHEMA_VERSION);
    EXPECT_EQ(json["run"]["verdict"], "ISSUE");
    EXPECT_EQ(json["run"]["exit_status"], 1);
    EXPECT_EQ(json["run"]["started_at"], "2026-12-17T11:08:20.250Z");
    // The second load test had 8 cameras but failed, so the largest count that passed is the 4 of
    // the first.
    EXPECT_EQ(json["run"]["largest_passed_camera_count"], 4);
    // The outer issue only gives the count. The threshold that was exceeded is one level down, in
    // sub_issues.
    const auto& issue = json["load_tests"][1]["issues"][0];
    EXPECT_EQ(issue["type"], "QuarvelIssue");
    EXPECT_EQ(issue["message"], "1 issue(s) detected:");
    EXPECT_EQ(issue["sub_issues"][0]["type"], "CpuUsageThresholdExceededIssue");
    EXPECT_EQ(json["load_tests"][1]["status"], "failed");
    EXPECT_EQ(json["load_tests"][0]["samples"].size(), 3U);
    EXPECT_EQ(json["load_tests"][0]["samples"][1]["archive"]["worst_lag_us"], 250000);
}

TEST(ResultsJson, IssueRecordKeepsTheCauses) {
    // The second argument of the outer error is its cause, which becomes a nested record. An
    // exception from outside the program's own classes must still give its message, as the
    // runtime_error below shows.
    IssueRecord record = issue_record(std::make_exception_ptr(
        FennickError("Not all virtual cameras were discovered or went live.",
                     std::make_exception_ptr(FennickError("Timeout expired.")))));
    EXPECT_EQ(record.type, "FennickError");
    ASSERT_EQ(record.causes.size(), 1U);
    EXPECT_EQ(record.causes[0].message, "Timeout expired.");
    IssueRecord foreign = issue_record(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_EQ(foreign.message, "boom");
}

TEST(ResultsJson, TextThatIsNoUtf8StillGivesJson) {
    RunResults results;
    // The bytes FF and FE occur in no UTF-8 text, and the JSON library's dump() throws on such
    // text by default. The writer has to deal with that, or one odd name would cost the whole
    // document.
    results.box["distribution"] = {{"name", std::string("bad\xff\xfe")}};
    EXPECT_TRUE(nlohmann::json::accept(results_json_text(results)));
}

// The schema is checked with the host's python3 and its jsonschema, which only a Linux host has.
#ifndef _WIN32
// Runs tests/support/validate_results.py on `path`: its exit status (77: no jsonschema).
int validate(const fs::path& path) {
    std::string command = "python3 '" + std::string(QUARVEL_SOURCE_DIR) +
                          "/tests/support/validate_results.py' '" + path.string() + "'";
    // std::system returns a wait status, not the exit status, so it has to be unpacked. -1 stands
    // for a command that did not exit normally. A missing python3 makes the shell exit with 127,
    // which fails the test and does not skip it.
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ResultsJson, DocumentsMatchTheSchema) {
    ScratchDir dir;
    RunResults fresh;  // as written before any load test, with nothing known yet
    dir.write("fresh.json", results_json_text(fresh));
    dir.write("full.json", results_json_text(two_load_tests()));
    for (const char* name : {"fresh.json", "full.json"}) {
        int status = validate(dir.path() / name);
        // Only the missing module skips the test, and it ends the test here, before the check of
        // the wrong document.
        if (status == 77) {
            GTEST_SKIP() << "python3-jsonschema is not installed";
        }
        EXPECT_EQ(status, 0) << name;
    }
    // The schema catches what it must: a verdict it does not know.
    auto wrong = nlohmann::json::parse(results_json_text(fresh));
    // The rest of the document is the fresh one that has just passed, so the verdict is the only
    // reason left for the validator to refuse it.
    wrong["run"]["verdict"] = "MAYBE";
    dir.write("wrong.json", wrong.dump());
    EXPECT_EQ(validate(dir.path() / "wrong.json"), 1);
}
#endif

TEST(AtomicFile, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    ScratchDir dir;
    fs::path path = dir.path() / "results.json";
    write_file_atomically(path.string(), "first");
#ifdef _WIN32
    // Windows refuses to replace a file that a reader holds open without FILE_SHARE_DELETE.
    write_file_atomically(path.string(), "second, longer");
#else
    // A reader that opened the old file keeps reading it whole: the new one is another file.
    int old_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);
    write_file_atomically(path.string(), "second, longer");
    char buffer[32] = {};
    // One byte less than the buffer is read, so the zeroed buffer keeps its terminator.
    ssize_t n = ::read(old_fd, buffer, sizeof buffer - 1);
    ::close(old_fd);
    // read() returns -1 on failure, which would turn into a huge length. The check makes that an
    // empty string, and the comparison then fails in the normal way.
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "first");
#endif
    EXPECT_EQ(read_file(path), "second, longer");
    // A temporary file left beside the target would be a second directory entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, AMissingDirectoryIsASystemError) {
    ScratchDir dir;
    EXPECT_THROW(write_file_atomically((dir.path() / "none" / "r.json").string(), "x"),
                 SystemError);
    // The failed write must leave nothing behind, neither a temporary file nor the missing
    // directory.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// An empty optional means that the path can be used. Any other result is the text shown to the
// user, so these rows fix its wording as well.
TEST(OutputPathCheck, TellsWhatIsWrongWithAPath) {
    ScratchDir dir;
    dir.write("file", "");
    struct Case {
        std::string path;
        std::optional<std::string> problem;
    };
    const std::string d = dir.path().string();
    for (const Case& c : std::vector<Case>{
             {d + "/r.json", std::nullopt},
             {d + "/file", std::nullopt},  // replaced
             {"", "the file name is empty"},
             {d, quoted(d) + " is a directory"},
             {d + "/missing/r.json", "the directory " + quoted(d + "/missing") + " does not exist"},
             {d + "/file/r.json", quoted(d + "/file") + " is not a directory"},
         }) {
        // The last two rows differ in the parent: in one it does not exist, in the other it exists
        // but is the plain file written above.
        EXPECT_EQ(output_path_problem(c.path), c.problem) << c.path;
    }
}

TEST(HtmlReport, IsOnePageWithPlotsAndNoOutsideResource) {
    RunResults results = two_load_tests();
    // Issue text can hold anything, so markup in it must appear as escaped text.
    results.load_tests[1].issues[0].message = "<script>alert(1)</script>";
    std::string html = render_html_report(results);
    EXPECT_TRUE(contains(html, "<span class=\"verdict ISSUE\">ISSUE</span>"));
    EXPECT_TRUE(contains(html, "<tr><th>Largest camera count that passed</th><td>4</td></tr>"));
    EXPECT_TRUE(contains(html, "Box CPU usage"));
    EXPECT_TRUE(contains(html, "Maximum box CPU usage by camera count"));
    EXPECT_TRUE(contains(html, "&lt;script&gt;alert(1)&lt;/script&gt;"));
    // This bars scripts of the page's own too, not just the one from the message. Together with
    // the next two checks it keeps the report a single page that loads nothing.
    EXPECT_FALSE(contains(html, "<script"));
    EXPECT_FALSE(contains(html, "src="));
    EXPECT_FALSE(contains(html, "href="));
    // The records hold NaN and infinities, which must not be printed as numbers. The search covers
    // the whole page, styles and labels included, so adding a lower-case word such as "info" would
    // fail it as well.
    EXPECT_FALSE(contains(html, "nan"));
    EXPECT_FALSE(contains(html, "inf"));
    // Per load test six charts, two across them.
    size_t charts = 0;
    // Continuing at at + 1 steps past the match just counted; starting at the same position would
    // find it forever.
    for (size_t at = html.find("<svg"); at != std::string::npos; at = html.find("<svg", at + 1)) {
        ++charts;
    }
    EXPECT_EQ(charts, 2U + 2 * 6);
}

TEST(HtmlReport, ChartsByCameraCountRunFromFewerCamerasToMore) {
    // A capacity search's order: 8, 16, then 4.
    RunResults results = two_load_tests();
    // Copied from the first test before its camera count changes, so the third also counts as
    // passed and has a CPU maximum to plot.
    LoadTestRecord third = results.load_tests[0];
    third.test_number = 3;
    third.camera_count = 4;
    results.load_tests[0].camera_count = 8;
    results.load_tests[1].camera_count = 16;
    results.load_tests.push_back(third);
    std::string html = render_html_report(results);
    std::string chart = html.substr(html.find("Maximum box CPU usage by camera count"));
    // The 8 is the length of points=" so the text starts at the first coordinate, and the next
    // line cuts it at the closing quote. This takes the first such attribute after the chart's
    // title.
    std::string points = chart.substr(chart.find("points=\"") + 8);
    points = points.substr(0, points.find('"'));
    std::vector<double> xs;
    std::istringstream pairs(points);
    // Points are written as "x,y" and separated by blanks, so each pair is cut at its comma and
    // only x is kept.
    for (std::string pair; pairs >> pair;) {
        xs.push_back(std::stod(pair.substr(0, pair.find(','))));
    }
    ASSERT_EQ(xs.size(), 3U) << points;
    // Plotted in the order of the run, the counts 8, 16, 4 would make the last x jump back to the
    // left.
    EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end())) << points;
}

TEST(HtmlReport, ARunWithoutLoadTestsHasItsSummary) {
    RunResults results;
    results.verdict = "UNEXPECTED ERROR";
    std::string html = render_html_report(results);
    // The verdict is also used as a CSS class. A space there would make two classes of it, so it
    // becomes a hyphen.
    EXPECT_TRUE(contains(html, "<span class=\"verdict UNEXPECTED-ERROR\">"));
    EXPECT_TRUE(contains(html, "<td>none</td>"));
    EXPECT_FALSE(contains(html, "<svg"));
}

TEST(SvgChart, TicksAreRoundAndCoverTheRange) {
    using ::testing::DoubleNear;
    using ::testing::Pointwise;
    // Ticks stay inside the range, so 1.08 ends at 1.0 and -2.5 starts at -2. The tolerance is
    // needed because steps such as 0.2 are not exact in binary: 3 * 0.2 is slightly more than 0.6.
    // Pointwise also requires the same number of ticks.
    EXPECT_THAT(nice_ticks(0, 1.08),
                Pointwise(DoubleNear(1e-12), std::vector<double>{0, 0.2, 0.4, 0.6, 0.8, 1.0}));
    EXPECT_THAT(nice_ticks(0, 130),
                Pointwise(DoubleNear(1e-12), std::vector<double>{0, 25, 50, 75, 100, 125}));
    EXPECT_THAT(nice_ticks(-2.5, 2.5),
                Pointwise(DoubleNear(1e-12), std::vector<double>{-2, -1, 0, 1, 2}));
    // A range of no width gives its single value, a case where a step worked out from the width
    // would be zero.
    EXPECT_EQ(nice_ticks(3, 3), (std::vector<double>{3}));
    // Camera counts: no half cameras on a short range, and no 2.5 steps.
    EXPECT_EQ(nice_ticks(1, 3, true), (std::vector<double>{1, 2, 3}));
    // Whole steps are exact in double, so the ticks for counts are compared without a tolerance.
    EXPECT_EQ(nice_ticks(4, 16, true), (std::vector<double>{4, 6, 8, 10, 12, 14, 16}));
    EXPECT_EQ(nice_ticks(0, 8, true), (std::vector<double>{0, 2, 4, 6, 8}));
}

TEST(ProgressLine, TellsTheTimeLeftRoundedUp) {
    // Rounding up keeps the line from showing 0 s while time is left. At zero or below, when the
    // wait overruns, it changes to the finishing text and shows no negative count.
    EXPECT_EQ(progress_text("    Waiting", 99.2), "    Waiting: 100 s left");
    EXPECT_EQ(progress_text("    Waiting", 1), "    Waiting: 1 s left");
    EXPECT_EQ(progress_text("    Waiting", 0), "    Waiting: finishing...");
    EXPECT_EQ(progress_text("    Waiting", -3), "    Waiting: finishing...");
}

}  // namespace
}  // namespace quarvel
