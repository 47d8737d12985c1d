/*
 * Builds the results page as one string of HTML, with its style sheet and SVG charts inline. The
 * page runs from a summary table through charts across load tests and a section for each load test
 * to the settings. Missing values travel as empty optionals and end as "N/A" in tables or as
 * absent points in charts. Table cells take ready HTML, so text has to be escaped by whoever
 * builds the cell, and once only. Times are held in microseconds and shown in seconds.
 */
#include "quarvel/results/html_report.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "quarvel/results/results_json.h"
#include "quarvel/results/svg_chart.h"

namespace quarvel {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* LIVE_COLOR = "#1f77b4";
constexpr const char* ARCHIVE_COLOR = "#ff7f0e";
constexpr const char* BOX_COLOR = "#2ca02c";
constexpr const char* OTHER_COLOR = "#9467bd";
constexpr double US_PER_S = 1000000;

// The selectors have to match the class names built below: verdicts by css_class, outcomes by
// status_span. The .verdict rule sets white text and no background, so a new verdict needs a
// background rule of its own here to be readable.
constexpr const char* STYLE = R"(
body { font-family: sans-serif; margin: 24px; color: #222; max-width: 1200px; }
h1 { margin-bottom: 4px; }
h2 { border-bottom: 1px solid #ccc; padding-bottom: 4px; margin-top: 32px; }
table { border-collapse: collapse; margin: 8px 0; }
td, th { border: 1px solid #ddd; padding: 4px 10px; text-align: left; vertical-align: top; }
th { background: #f4f4f4; }
.verdict { display: inline-block; padding: 4px 12px; border-radius: 4px; color: #fff;
           font-weight: bold; }
.SUCCESS { background: #2e7d32; } .ISSUE { background: #e65100; }
.ERROR, .UNEXPECTED-ERROR { background: #c62828; } .interrupted, .running { background: #616161; }
.passed { color: #2e7d32; } .failed { color: #c62828; } .other { color: #616161; }
.charts { display: flex; flex-wrap: wrap; gap: 12px; }
svg.chart { background: #fff; border: 1px solid #e0e0e0; font-size: 11px; }
svg .title { font-size: 13px; font-weight: bold; }
svg .grid { stroke: #eee; } svg .axis { stroke: #999; } svg .frame { fill: none; stroke: #999; }
svg .threshold { stroke: #d32f2f; stroke-dasharray: 6 4; stroke-width: 1.5; }
svg .threshold-label { fill: #d32f2f; } svg .series { stroke-width: 2; }
ul.issues { margin: 4px 0; }
.muted { color: #777; }
)";

// Escapes its result, fallback included, so callers pass raw text and put the result straight into
// a cell.
std::string text_or(const std::optional<std::string>& text, const char* fallback = "N/A") {
    return html_escape(text ? *text : fallback);
}

// NaN and infinity count as missing, so they end as "N/A" instead of "nan" or "inf". The constexpr
// branch keeps the finiteness test and the three decimals to floating-point types; integers are
// printed as they are.
template <typename T>
std::optional<std::string> plain(const std::optional<T>& value) {
    if (!value) {
        return std::nullopt;
    }
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(*value)) {
            return std::nullopt;
        }
        return fmt::format("{:.3f}", *value);
    } else {
        return fmt::format("{}", *value);
    }
}

// Takes a fraction, not a percentage: 0.857 becomes "86%".
std::optional<std::string> percent(const std::optional<double>& fraction) {
    if (!fraction || !std::isfinite(*fraction)) {
        return std::nullopt;
    }
    return fmt::format("{:.0f}%", *fraction * 100);
}

// Holds a value for any input, which is why stream_text may dereference it without a check;
// 1500000 gives "1.500 s".
std::optional<std::string> seconds_of_us(std::int64_t us) {
    return fmt::format("{:.3f} s", static_cast<double>(us) / US_PER_S);
}

std::optional<std::string> mebibytes(const std::optional<long long>& bytes) {
    if (!bytes) {
        return std::nullopt;
    }
    // Integer division drops the remainder, so 1572864 bytes show as "1 MB".
    return fmt::format("{} MB", *bytes / 1048576);
}

// Gives raw text that the caller still has to escape. Strings come out without JSON quotes, and
// other values as compact JSON on one line.
std::string json_text(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return "N/A";
    }
    // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
    // would throw and the whole report would be lost.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Only the name is escaped here. The value goes in as it stands so that cells can hold spans and
// lists, which leaves escaping to the caller.
std::string row(const std::string& name, const std::string& html_value) {
    return "<tr><th>" + html_escape(name) + "</th><td>" + html_value + "</td></tr>\n";
}

// Calls itself for sub-issues and for causes, so nesting in the page follows nesting in the
// records. An empty list gives an empty string, which ends the recursion and avoids an empty
// bullet list.
std::string issues_list(const std::vector<IssueRecord>& issues) {
    if (issues.empty()) {
        return "";
    }
    std::string out = "<ul class=\"issues\">";
    for (const IssueRecord& issue : issues) {
        // An issue without a message is shown by its type, so its bullet still says what happened.
        out += "<li>" + html_escape(issue.message.empty() ? issue.type : issue.message);
        out += issues_list(issue.sub_issues);
        if (!issue.causes.empty()) {
            out += "<div class=\"muted\">Caused by:</div>" + issues_list(issue.causes);
        }
        out += "</li>";
    }
    return out + "</ul>";
}

// A space in a class attribute separates two classes. Joined by a hyphen, "UNEXPECTED ERROR"
// becomes the single class UNEXPECTED-ERROR that the style sheet knows.
std::string css_class(const std::string& word) {
    std::string out;
    for (char c : word) {
        out += c == ' ' ? '-' : c;
    }
    return out;
}

std::string status_span(LoadTestStatus status) {
    const char* name = load_test_status_name(status);
    // A status other than passed or failed falls into "other", so a new status gets the neutral
    // colour without a change here.
    const char* klass = status == LoadTestStatus::passed   ? "passed"
                        : status == LoadTestStatus::failed ? "failed"
                                                           : "other";
    return fmt::format("<span class=\"{}\">{}</span>", klass, name);
}

std::string box_summary(const Json& box) {
    std::vector<std::string> parts;
    // A key that is absent or null adds no part, so the joined line has no empty places between
    // its commas.
    auto add = [&](const char* key, const std::string& prefix, const std::string& suffix) {
        if (box.contains(key) && !box[key].is_null()) {
            parts.push_back(prefix + json_text(box[key]) + suffix);
        }
    };
    add("address", "", "");
    if (box.contains("distribution") && box["distribution"].is_object()) {
        // A field that is absent shows as "?", while one present but null shows as "N/A" through
        // json_text.
        const Json& d = box["distribution"];
        parts.push_back(json_text(d.value("name", Json("?"))) + " " +
                        json_text(d.value("version", Json("?"))) + ", kernel " +
                        json_text(d.value("kernel_version", Json("?"))));
    }
    add("arch", "", "");
    add("cpu_count", "", " CPU(s)");
    // The type is checked first because get would throw on a text; 17179869184 bytes give "16384
    // MB RAM".
    if (box.contains("ram_bytes") && box["ram_bytes"].is_number()) {
        parts.push_back(fmt::format("{} MB RAM", box["ram_bytes"].get<long long>() / 1048576));
    }
    std::string out;
    for (const std::string& part : parts) {
        out += (out.empty() ? "" : ", ") + part;
    }
    // The parts are raw until here and are escaped once as a whole; escaping them earlier as well
    // would show entities such as "&amp;" to the reader.
    return html_escape(out.empty() ? "unknown" : out);
}

std::string summary(const RunResults& results) {
    std::string out = "<table>\n";
    out += row("Verdict", fmt::format("<span class=\"verdict {}\">{}</span>",
                                      css_class(results.verdict), html_escape(results.verdict)));
    std::optional<long long> largest = largest_passed_camera_count(results);
    out += row("Largest camera count that passed",
               largest ? std::to_string(*largest) : std::string("none"));
    out += row("Box", box_summary(results.box));
    // Version and port are each optional. The port brings its own separator only if a version
    // stands before it, and "unknown" appears when both are absent.
    std::string server;
    if (results.server.contains("version")) {
        server += "version " + json_text(results.server["version"]);
    }
    if (results.server.contains("port")) {
        server += (server.empty() ? "port " : ", port ") + json_text(results.server["port"]);
    }
    out += row("Server", html_escape(server.empty() ? "unknown" : server));
    out += row("Started", html_escape(utc_time_text(results.started_at_s)));
    // A missing end time means that the report was made from a run that has not ended, so the page
    // can be rendered midway.
    out += row("Ended", results.ended_at_s ? html_escape(utc_time_text(*results.ended_at_s))
                                           : std::string("still running"));
    out += row("Exit status", text_or(plain(results.exit_status)));
    out += row("Program version", html_escape(results.program_version));
    if (!results.issues.empty()) {
        out += row("Issues", issues_list(results.issues));
    }
    return out + "</table>\n";
}

// Pairs each sample's elapsed seconds with the value the callback picks, in sample order. A sample
// for which the callback returns nothing gets no point, rather than a misleading zero.
std::vector<std::pair<double, double>> sample_points(
    const LoadTestRecord& load_test,
    const std::function<std::optional<double>(const SampleRecord&)>& value) {
    std::vector<std::pair<double, double>> points;
    for (const SampleRecord& sample : load_test.samples) {
        // The condition tests for presence, not for the number, so a measured 0 still gets its
        // point.
        if (auto y = value(sample)) {
            points.emplace_back(sample.elapsed_s, *y);
        }
    }
    return points;
}

// Keeps a missing value missing, so that counters of different types can feed sample_points
// without turning gaps into zeros.
template <typename T>
std::optional<double> as_double(const std::optional<T>& value) {
    return value ? std::optional<double>(static_cast<double>(*value)) : std::nullopt;
}

// Builds six charts in a fixed order, each filled completely before it is rendered. The thresholds
// come from the run's limits where one exists, so they have to be in the same unit as the points
// beside them.
std::string load_test_charts(const LoadTestRecord& load_test, const ThresholdsRecord& limits) {
    const char* time_label = "seconds since the measurement began";
    // Baseline samples are left out of the lag and frame-drop charts only. The others pass no such
    // filter and skip just the samples that lack the value.
    auto evaluated = [](const SampleRecord& s) { return !s.baseline; };
    std::string out = "<div class=\"charts\">\n";

    Chart cpu{"Box CPU usage", time_label, "CPU usage", {}, limits.cpu_usage_threshold,
              "threshold",     100,        "%"};
    cpu.series.push_back({"box CPU", BOX_COLOR, sample_points(load_test, [](const SampleRecord& s) {
                              return s.cpu_usage;
                          })});
    out += render_svg_chart(cpu);

    // Points and limit are both divided by US_PER_S; converting only one would put the line a
    // million times off. A limit of 5000000 is drawn at 5.
    Chart lag{"Worst stream lag",
              time_label,
              "lag (s)",
              {},
              static_cast<double>(limits.worst_allowed_stream_lag_us) / US_PER_S,
              "allowed lag",
              1,
              " s"};
    lag.series.push_back({"live", LIVE_COLOR, sample_points(load_test, [&](const SampleRecord& s) {
                              return evaluated(s)
                                         ? std::optional<double>(
                                               static_cast<double>(s.live_worst_lag_us) / US_PER_S)
                                         : std::nullopt;
                          })});
    lag.series.push_back(
        {"archive", ARCHIVE_COLOR, sample_points(load_test, [&](const SampleRecord& s) {
             return evaluated(s) ? std::optional<double>(
                                       static_cast<double>(s.archive_worst_lag_us) / US_PER_S)
                                 : std::nullopt;
         })});
    out += render_svg_chart(lag);

    Chart drops{"Frame-dropping situations",
                time_label,
                "count",
                {},
                static_cast<double>(limits.max_allowed_frame_drops),
                "allowed",
                1,
                ""};
    drops.series.push_back(
        {"live", LIVE_COLOR, sample_points(load_test, [&](const SampleRecord& s) {
             // as_double deduces its type from an optional, so the plain counter is wrapped in one
             // first.
             return evaluated(s) ? as_double(std::optional<long long>(s.live_frame_drops))
                                 : std::nullopt;
         })});
    drops.series.push_back(
        {"archive", ARCHIVE_COLOR, sample_points(load_test, [&](const SampleRecord& s) {
             return evaluated(s) ? as_double(std::optional<long long>(s.archive_frame_drops))
                                 : std::nullopt;
         })});
    out += render_svg_chart(drops);

    // The limit is a fixed 0 and not a setting, so a single storage failure already lies above the
    // line.
    Chart storage{"Storage failures", time_label, "count", {}, 0.0, "allowed", 1, ""};
    storage.series.push_back(
        {"storage failures", OTHER_COLOR, sample_points(load_test, [](const SampleRecord& s) {
             return as_double(s.storage_failure_event_count);
         })});
    out += render_svg_chart(storage);

    Chart network{"Box network errors", time_label, "errors since the baseline", {}, {}, "", 1, ""};
    network.series.push_back(
        {"network errors", OTHER_COLOR, sample_points(load_test, [](const SampleRecord& s) {
             return as_double(s.tx_rx_errors_during_test);
         })});
    out += render_svg_chart(network);

    Chart swap{"Swapped during the tests", time_label, "KiB", {}, {}, "", 1, ""};
    // The limit and its label are filled in together and only when the swap threshold is switched
    // on; otherwise the chart shows the measured amounts without them.
    if (limits.enable_swap_threshold) {
        swap.threshold = static_cast<double>(limits.swap_threshold_kilobytes);
        swap.threshold_label = "threshold";
    }
    swap.series.push_back({"swap", OTHER_COLOR, sample_points(load_test, [](const SampleRecord& s) {
                               return as_double(s.swapped_during_test_kilobytes);
                           })});
    out += render_svg_chart(swap);
    return out + "</div>\n";
}

// Writes the heading, the table and then the charts of one load test. Most rows stay in place with
// "N/A" when a value is missing, so sections can be compared line by line.
std::string load_test_section(const LoadTestRecord& load_test, const ThresholdsRecord& limits) {
    // The test number is used twice, as the visible title and as the anchor: test 3 gets the id
    // load-test-3. A camera count would not do as an anchor, since a search may repeat it.
    std::string out =
        fmt::format("<h2 id=\"load-test-{0}\">Load test #{0}: {1} virtual camera(s)</h2>\n",
                    load_test.test_number, load_test.camera_count);
    out += "<table>\n";
    out += row("Outcome", status_span(load_test.status));
    out += row("Streams",
               fmt::format("{} live, {} archive", text_or(plain(load_test.live_stream_count)),
                           text_or(plain(load_test.archive_stream_count))));
    // Returns plain text, which the two rows below escape. A stream type without a record gives
    // "N/A", distinct from a record with zero drops.
    auto stream_text = [](const std::optional<StreamTypeRecord>& stats) {
        return stats ? fmt::format("{} frame-dropping situation(s), worst lag {}",
                                   stats->frame_drops, *seconds_of_us(stats->worst_lag_us))
                     : std::string("N/A");
    };
    out += row("Live streams", html_escape(stream_text(load_test.live)));
    out += row("Archive streams", html_escape(stream_text(load_test.archive)));
    out += row("Box CPU usage",
               fmt::format("maximum {}, average {}", text_or(percent(load_test.cpu_usage_max)),
                           text_or(percent(load_test.cpu_usage_avg))));
    out += row("Box network errors", text_or(plain(load_test.tx_rx_errors_during_test)));
    out += row("Box free RAM", fmt::format("{} before, {} after",
                                           text_or(mebibytes(load_test.ram_free_before_bytes)),
                                           text_or(mebibytes(load_test.ram_free_after_bytes))));
    out += row("Streaming test duration",
               load_test.streaming_test_duration_s
                   ? fmt::format("{} s", *load_test.streaming_test_duration_s)
                   : std::string("N/A"));
    // Without a comparison the row is left out altogether. With one, either clock may still lack
    // its reading and then shows "N/A" on its side.
    if (load_test.clock_comparison) {
        out += row("Streaming duration by box / host clock",
                   fmt::format("{} s / {} s", text_or(plain(load_test.clock_comparison->box_s)),
                               text_or(plain(load_test.clock_comparison->host_s))));
    }
    if (!load_test.issues.empty()) {
        out += row("Issues", issues_list(load_test.issues));
    }
    out += "</table>\n";
    // With no samples, a note takes the place of six empty charts; the table above is kept.
    if (load_test.samples.empty()) {
        return out + "<p class=\"muted\">No box sample was taken.</p>\n";
    }
    return out + load_test_charts(load_test, limits);
}

// Draws one point per load test, with the camera count as x. A load test that lacks a figure is
// skipped in that series alone, so the three series can differ in length.
std::string across_load_tests(const RunResults& results, const ThresholdsRecord& limits) {
    Chart cpu{"Maximum box CPU usage by camera count",
              "cameras",
              "CPU usage",
              {},
              limits.cpu_usage_threshold,
              "threshold",
              100,
              "%",
              true};
    Chart lag{"Worst stream lag by camera count",
              "cameras",
              "lag (s)",
              {},
              static_cast<double>(limits.worst_allowed_stream_lag_us) / US_PER_S,
              "allowed lag",
              1,
              " s",
              true};
    ChartSeries cpu_series{"box CPU", BOX_COLOR, {}};
    ChartSeries live{"live", LIVE_COLOR, {}};
    ChartSeries archive{"archive", ARCHIVE_COLOR, {}};
    for (const LoadTestRecord& load_test : results.load_tests) {
        auto cameras = static_cast<double>(load_test.camera_count);
        // The stored maximum is plotted as the fraction it is, in the same form as the threshold
        // given to the chart.
        if (load_test.cpu_usage_max) {
            cpu_series.points.emplace_back(cameras, *load_test.cpu_usage_max);
        }
        if (load_test.live) {
            live.points.emplace_back(cameras,
                                     static_cast<double>(load_test.live->worst_lag_us) / US_PER_S);
        }
        if (load_test.archive) {
            archive.points.emplace_back(
                cameras, static_cast<double>(load_test.archive->worst_lag_us) / US_PER_S);
        }
    }
    // A capacity search runs its counts out of order (4, 8, 16, then 8 again): the lines go
    // from fewer cameras to more, whatever order the load tests ran in.
    for (ChartSeries* series : {&cpu_series, &live, &archive}) {
        // The sort is stable, so load tests with equal counts keep the order they ran in: 4, 8,
        // 16, 8 becomes 4, first 8, second 8, 16.
        std::stable_sort(series->points.begin(), series->points.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // The series are added after sorting because push_back copies them; sorting afterwards would
    // not change what the charts hold.
    cpu.series.push_back(cpu_series);
    lag.series.push_back(live);
    lag.series.push_back(archive);
    return "<h2>Across load tests</h2>\n<div class=\"charts\">\n" + render_svg_chart(cpu) +
           render_svg_chart(lag) + "</div>\n";
}

std::string settings_section(const Json& settings) {
    std::string out = "<h2>Settings</h2>\n";
    // The JSON type is an ordered one, so files and their options appear in the order they were
    // inserted and not alphabetically.
    for (const auto& [file, options] : settings.items()) {
        out += "<details><summary>" + html_escape(file) + "</summary>\n<table>\n";
        // An entry that is not an object still gets its heading, with an empty table under it.
        if (options.is_object()) {
            for (const auto& [key, value] : options.items()) {
                // Nested values are shown as compact JSON, and json_text leaves them raw, hence
                // the escaping here.
                out += row(key, html_escape(json_text(value)));
            }
        }
        out += "</table></details>\n";
    }
    return out;
}

}  // namespace

std::string render_html_report(const RunResults& results) {
    // A run without recorded thresholds is drawn against the defaults of ThresholdsRecord, so the
    // chart code needs no case for missing limits.
    const ThresholdsRecord limits = results.thresholds.value_or(ThresholdsRecord{});
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Quarvel results</title>\n<style>" +
        std::string(STYLE) + "</style>\n</head>\n<body>\n<h1>Quarvel results</h1>\n";
    out += summary(results);
    // Without load tests the comparison would be two empty charts, so it is left out; the summary
    // and settings still appear.
    if (!results.load_tests.empty()) {
        out += across_load_tests(results, limits);
    }
    for (const LoadTestRecord& load_test : results.load_tests) {
        out += load_test_section(load_test, limits);
    }
    out += settings_section(results.settings);
    out += "</body>\n</html>\n";
    return out;
}

}  // namespace quarvel
