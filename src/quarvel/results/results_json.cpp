/*
 * Turns the run's records into one JSON document whose keys keep the order written here.
 * results_json builds it from the top down, with a small converter for each nested record; an
 * absent optional becomes null and an empty list becomes [], so a key is present whether or not
 * its value is known. issue_record works at the other end: it unfolds a caught exception and what
 * it carries into a plain IssueRecord tree, which issue_json later prints.
 */
#include "quarvel/results/results_json.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "quarvel/core/error_report.h"
#include "quarvel/core/errors.h"

namespace quarvel {
namespace {

using Json = nlohmann::ordered_json;

// The type decides at compile time how a present value goes in: a floating-point one passes
// through json_number, so a NaN inside an optional also ends as null, while integers are stored as
// they are.
template <typename T>
Json optional_json(const std::optional<T>& value) {
    if (!value) {
        return nullptr;
    }
    if constexpr (std::is_floating_point_v<T>) {
        return json_number(*value);
    } else {
        return *value;
    }
}

// Both branches are spelled as Json so that the conditional operator has one type for text and
// null.
Json optional_time(const std::optional<double>& seconds) {
    return seconds ? Json(utc_time_text(*seconds)) : Json(nullptr);
}

Json issue_json(const IssueRecord& issue) {
    Json out = {{"type", issue.type}, {"message", issue.message}};
    // Created before the loop, so that an issue with nothing inside shows [] instead of lacking
    // the key. The recursion ends at issues whose two lists are empty.
    out["sub_issues"] = Json::array();
    for (const IssueRecord& sub_issue : issue.sub_issues) {
        out["sub_issues"].push_back(issue_json(sub_issue));
    }
    out["causes"] = Json::array();
    for (const IssueRecord& cause : issue.causes) {
        out["causes"].push_back(issue_json(cause));
    }
    return out;
}

Json issues_json(const std::vector<IssueRecord>& issues) {
    Json out = Json::array();
    for (const IssueRecord& issue : issues) {
        out.push_back(issue_json(issue));
    }
    return out;
}

// nlohmann reads a braced list as an object only when every element is a pair starting with a
// string; an entry of another shape would turn the whole result into an array.
Json sample_json(const SampleRecord& sample) {
    return {
        {"elapsed_s", json_number(sample.elapsed_s)},
        {"baseline", sample.baseline},
        {"cpu_usage", optional_json(sample.cpu_usage)},
        {"storage_failure_event_count", optional_json(sample.storage_failure_event_count)},
        {"tx_rx_errors", optional_json(sample.tx_rx_errors)},
        {"tx_rx_errors_during_test", optional_json(sample.tx_rx_errors_during_test)},
        {"swapped_kilobytes", optional_json(sample.swapped_kilobytes)},
        {"swapped_during_test_kilobytes", optional_json(sample.swapped_during_test_kilobytes)},
        {"live",
         {{"frame_drops", sample.live_frame_drops}, {"worst_lag_us", sample.live_worst_lag_us}}},
        {"archive",
         {{"frame_drops", sample.archive_frame_drops},
          {"worst_lag_us", sample.archive_worst_lag_us}}},
    };
}

// Null means that there are no statistics for this stream type, which a reader can tell from a
// measured zero drops and zero lag.
Json stream_type_json(const std::optional<StreamTypeRecord>& stats) {
    if (!stats) {
        return nullptr;
    }
    return {{"frame_drops", stats->frame_drops}, {"worst_lag_us", stats->worst_lag_us}};
}

// Null when there is no comparison at all; an object with a null member when there is one but that
// clock's value is absent.
Json clock_json(const std::optional<ClockComparisonRecord>& clock) {
    if (!clock) {
        return nullptr;
    }
    return {{"box_s", optional_json(clock->box_s)}, {"host_s", optional_json(clock->host_s)}};
}

// Also works for a test that is still running: its status reads "running", and what is not yet
// known, such as ended_at, is null.
Json load_test_json(const LoadTestRecord& load_test) {
    Json samples = Json::array();
    for (const SampleRecord& sample : load_test.samples) {
        samples.push_back(sample_json(sample));
    }
    return {
        {"test_number", load_test.test_number},
        {"camera_count", load_test.camera_count},
        {"live_stream_count", optional_json(load_test.live_stream_count)},
        {"archive_stream_count", optional_json(load_test.archive_stream_count)},
        {"status", load_test_status_name(load_test.status)},
        {"started_at", utc_time_text(load_test.started_at_s)},
        {"ended_at", optional_time(load_test.ended_at_s)},
        {"measurement_started_at", optional_time(load_test.measurement_started_at_s)},
        {"vms_time_before_test_ms", optional_json(load_test.vms_time_before_test_ms)},
        {"vms_time_request_duration_s", optional_json(load_test.vms_time_request_duration_s)},
        {"samples", samples},
        {"statistics",
         {{"live", stream_type_json(load_test.live)},
          {"archive", stream_type_json(load_test.archive)},
          {"cpu_usage_max", optional_json(load_test.cpu_usage_max)},
          {"cpu_usage_avg", optional_json(load_test.cpu_usage_avg)},
          {"tx_rx_errors_during_test", optional_json(load_test.tx_rx_errors_during_test)},
          {"streaming_test_duration_s", optional_json(load_test.streaming_test_duration_s)}}},
        {"ram_free_before_bytes", optional_json(load_test.ram_free_before_bytes)},
        {"ram_free_after_bytes", optional_json(load_test.ram_free_after_bytes)},
        {"clock_comparison", clock_json(load_test.clock_comparison)},
        {"issues", issues_json(load_test.issues)},
    };
}

Json thresholds_json(const std::optional<ThresholdsRecord>& thresholds) {
    if (!thresholds) {
        return nullptr;
    }
    return {{"cpu_usage_threshold", json_number(thresholds->cpu_usage_threshold)},
            {"enable_swap_threshold", thresholds->enable_swap_threshold},
            {"swap_threshold_kilobytes", thresholds->swap_threshold_kilobytes},
            {"max_allowed_frame_drops", thresholds->max_allowed_frame_drops},
            {"worst_allowed_stream_lag_us", thresholds->worst_allowed_stream_lag_us}};
}

// An exception_ptr shows its type only by being rethrown. The program's own errors give their bare
// message; anything else is left to _format_exception.
std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const QuarvelError& program_error) {
        return program_error.message();
    } catch (...) {
        return _format_exception(error);
    }
}

}  // namespace

Json json_number(double value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

std::string utc_time_text(double seconds_since_epoch) {
    // Casting a non-finite double to time_t is undefined, so such a value yields the epoch.
    if (!std::isfinite(seconds_since_epoch)) {
        return "1970-01-01T00:00:00.000Z";
    }
    // Rounding down, not towards zero, keeps the fraction positive before 1970 too: -0.25 splits
    // into -1 and 0.75, which gives 23:59:59.750 of the day before the epoch.
    double whole = std::floor(seconds_since_epoch);
    auto time = static_cast<std::time_t>(whole);
    auto millis = static_cast<int>((seconds_since_epoch - whole) * 1000);
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // For a tiny negative time the fraction can round to exactly 1, that is 1000 ms; the cap keeps
    // the field at three digits.
    return fmt::format("{}.{:03d}Z", text, std::min(millis, 999));
}

// Calls itself for each nested exception, so the record mirrors the whole tree. An exception that
// is no QuarvelError keeps its type and text, with both lists empty.
IssueRecord issue_record(std::exception_ptr error) {
    IssueRecord record{error_type_name(error), error_text(error), {}, {}};
    try {
        std::rethrow_exception(error);
    } catch (const QuarvelError& program_error) {
        // Sub-issues exist only on a QuarvelIssue, while causes are read from every QuarvelError.
        if (const auto* issue = dynamic_cast<const QuarvelIssue*>(&program_error)) {
            for (const auto& sub_issue : issue->sub_issues()) {
                record.sub_issues.push_back(issue_record(sub_issue));
            }
        }
        for (const auto& cause : program_error.original_exception()) {
            record.causes.push_back(issue_record(cause));
        }
    } catch (...) {
    }
    return record;
}

Json results_json(const RunResults& results) {
    Json load_tests = Json::array();
    for (const LoadTestRecord& load_test : results.load_tests) {
        load_tests.push_back(load_test_json(load_test));
    }
    // box, server and settings are JSON already and go in unchanged. Until finish is called on the
    // run record, the verdict reads "running" and the end time and exit status are null.
    return {
        {"schema_version", RESULTS_SCHEMA_VERSION},
        {"run",
         {{"started_at", utc_time_text(results.started_at_s)},
          {"ended_at", optional_time(results.ended_at_s)},
          {"program_version", results.program_version},
          {"verdict", results.verdict},
          {"exit_status", optional_json(results.exit_status)},
          {"largest_passed_camera_count", optional_json(largest_passed_camera_count(results))},
          {"issues", issues_json(results.issues)}}},
        {"box", results.box},
        {"server", results.server},
        {"settings", results.settings},
        {"thresholds", thresholds_json(results.thresholds)},
        {"load_tests", load_tests},
    };
}

// With its default handler dump throws on invalid UTF-8, and the whole export would be lost. The
// false argument leaves non-ASCII characters as they are instead of escaping them.
std::string results_json_text(const RunResults& results) {
    // Text from the box or the server may be any bytes: replace what is no UTF-8.
    return results_json(results).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace quarvel
