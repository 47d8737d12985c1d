/*
 * Checks the text that exceptions turn into on standard output: nested messages with their
 * indents, the wording per kind of error, and the verdict and note of the top-level handler.
 * Errors are built as std::exception_ptr, because causes and sub-issues are handed to their parent
 * in that form. Two tests capture what report_exception prints, one reads the formatted string
 * directly, and the last captures the handler's output after setting the log file name that its
 * notes quote.
 */
#include "quarvel/core/error_report.h"

#include <gtest/gtest.h>

#include "quarvel/core/errors.h"
#include "quarvel/core/log_file_ref.h"
#include "quarvel/core/platform_errors.h"

namespace quarvel {
namespace {

// Error has to be named at the call, while Args are deduced. The pointer holds exactly an Error,
// so its type is still there for the code that formats it.
template <typename Error, typename... Args>
std::exception_ptr make(Args&&... args) {
    return std::make_exception_ptr(Error(std::forward<Args>(args)...));
}

// With the default empty note no NOTE line is expected. GoogleTest allows one stdout capture at a
// time, so a caller must not have one open.
std::string render(std::exception_ptr error, const std::string& verdict = "ERROR",
                   const std::string& note = "") {
    ::testing::internal::CaptureStdout();
    report_exception(verdict, error, note);
    return ::testing::internal::GetCapturedStdout();
}

TEST(ErrorReport, SubIssuesComeBeforeCausesWithTheirIndents) {
    auto cause_of_cause = make<ValueError>("bad number");
    auto cause = make<ServerApiError>("API failed", cause_of_cause);
    auto issue = make<QuarvelIssue>(
        "Streaming failed", cause,
        std::vector<std::exception_ptr>{make<StorageFailuresIssue>(3),
                                        make<CpuUsageThresholdExceededIssue>(0.925, 0.5)});
    // Each level of causes adds four spaces: the API error stands at four, its own cause at eight.
    // The ValueError is prefixed with "ERROR:" even as a cause, the ServerApiError is not. 0.925
    // shows as 92%, not 93%.
    EXPECT_EQ(render(issue, "ISSUE", "Can be caused by network issues."),
              "\n"
              "ISSUE: Streaming failed\n"
              "    3 Storage failures detected\n"
              "    CPU usage 92% exceeds maximum (50%).\n"
              "Caused by:\n"
              "    API failed\n"
              "    Caused by:\n"
              "        ERROR: Invalid value: bad number\n"
              "\n"
              "NOTE: Can be caused by network issues.\n");
}

TEST(ErrorReport, CauseListsAndEmptyMessages) {
    // An empty message falls back to the class name, without its namespace.
    EXPECT_EQ(render(make<BoxStateError>("")), "\nERROR: Exception BoxStateError\n");
    // An empty cause list must not leave a bare "Caused by:" heading.
    EXPECT_EQ(render(make<QuarvelError>("no causes", std::vector<std::exception_ptr>{})),
              "\nERROR: no causes\n");
    auto two = make<QuarvelError>(
        "two causes", std::vector<std::exception_ptr>{make<HttpError>(500, "Internal", "u"),
                                                      make<BoxFileContentError>("/proc/x")});
    // Both causes share one heading and one indent, in the order of the vector.
    EXPECT_EQ(render(two),
              "\nERROR: two causes\nCaused by:\n"
              "    ERROR: Unexpected HTTP request error (code 500).\n"
              "    File '/proc/x' has unexpected content\n");
}

TEST(ErrorReport, FormatsErrorsThatAreNoProgramErrorsByCategory) {
    struct Case {
        std::exception_ptr error;
        std::string text;
    };
    // Its what() is empty, so the type's name is used. How a local type is spelled depends on the
    // compiler, hence the expected text stops after "Exception ".
    struct Unnamed : std::runtime_error {
        Unnamed() : std::runtime_error("") {}
    };
    std::vector<Case> cases = {
        {make<ValueError>("could not convert 'x'"), "Invalid value: could not convert 'x'"},
        {make<KeyError>("cameras"), "Missing key: 'cameras'"},
        {make<HttpError>(401, "Unauthorized", "u"),
         "Server refuses passed credentials: check .conf options vmsUser and vmsPassword."},
        {make<HttpError>(503, "Unavailable", "u"), "Unexpected HTTP request error (code 503)."},
        {make<AssertionError>("x"), "Internal error (assertion failed)."},
        {make<std::runtime_error>("disk on fire"), "disk on fire"},
        {std::make_exception_ptr(Unnamed()), "Exception "},
        {std::make_exception_ptr(42), "Exception int"},
    };
    for (const auto& [error, text] : cases) {
        // Compares only as many characters as the case gives; an output shorter than that still
        // fails.
        EXPECT_EQ(_format_exception(error).substr(0, text.size()), text);
    }
}

TEST(ErrorReport, TopLevelHandlerChoosesVerdictAndNote) {
    struct Case {
        std::exception_ptr error;
        std::string first_line;
        std::string note;
    };
    std::vector<Case> cases = {
        {make<StorageFailuresIssue>(2), "ISSUE: 2 Storage failures detected",
         "NOTE: Can be caused by network issues, or poor performance of the box or the host."},
        {make<HttpError>(401, "Unauthorized", "u"),
         "ISSUE: Server refuses passed credentials: check .conf options vmsUser and vmsPassword.",
         "NOTE: Can be caused by network issues, or poor performance of the box or the host."},
        {make<BoxCommandError>("Box command failed."), "ERROR: Box command failed.",
         "NOTE: Technical details may be available in 'run1.log'."},
        {make<KeyError>("cameras"), "UNEXPECTED ERROR: Missing key: 'cameras'",
         "NOTE: Details may be available in 'run1.log'."},
    };
    set_log_file_ref("run1.log");
    for (const auto& [error, first_line, note] : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(handle_top_level_error(error), 1);
        std::string out = ::testing::internal::GetCapturedStdout();
        // rfind from position 0 can match only at the start, and the closing newline makes the
        // whole first line count.
        EXPECT_EQ(out.rfind("\n" + first_line + "\n", 0), 0u) << out;
        // The two newlines demand a blank line before the note; text after the expected part is
        // not checked.
        EXPECT_NE(out.find("\n\n" + note), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace quarvel
