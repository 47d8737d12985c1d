/*
 * Draws a line chart as SVG text. render_svg_chart first derives the value range of each axis from
 * the points, then maps values to pixels through two small lambdas and appends the elements in
 * painting order: grid and axis ticks, frame, threshold, then the series with their legend. The
 * range functions and the drawing loop skip the same non-finite points, and the ranges are never
 * of zero width, which the divisions in the mapping rely on. Text and colours from the chart pass
 * through html_escape.
 */
#include "quarvel/results/svg_chart.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quarvel {
namespace {

// In pixels. The margins leave a plot of 480 by 196: the left one holds the y tick labels, the top
// one the title and legend, the bottom one the x tick labels and the axis label.
constexpr double WIDTH = 560;
constexpr double HEIGHT = 280;
constexpr double LEFT = 64;
constexpr double RIGHT = 16;
constexpr double TOP = 36;
constexpr double BOTTOM = 48;

struct Range {
    double low;
    double high;
};

Range x_range(const Chart& chart) {
    double low = INFINITY;
    double high = -INFINITY;
    for (const ChartSeries& series : chart.series) {
        for (const auto& [x, y] : series.points) {
            // A point counts only when both coordinates are finite, since otherwise it is not
            // drawn and must not stretch the axis.
            if (std::isfinite(x) && std::isfinite(y)) {
                low = std::min(low, x);
                high = std::max(high, x);
            }
        }
    }
    // Still infinite means that no point counted; an arbitrary range lets an empty chart draw its
    // axes.
    if (!std::isfinite(low)) {
        return {0, 1};
    }
    // A single x value would give a zero width and a division by zero later: 8 alone becomes 7 to
    // 9, with the point in the middle.
    if (high - low < 1e-9) {
        return {low - 1, high + 1};
    }
    return {low, high};
}

Range y_range(const Chart& chart) {
    // Starting both ends at zero keeps the zero line in the chart, even when all the values are
    // large.
    double low = 0;
    double high = 0;
    for (const ChartSeries& series : chart.series) {
        for (const auto& [x, y] : series.points) {
            if (std::isfinite(x) && std::isfinite(y)) {
                low = std::min(low, y);
                high = std::max(high, y);
            }
        }
    }
    // A threshold above the points raises the top, so that its line falls inside the plot.
    if (chart.threshold && std::isfinite(*chart.threshold)) {
        high = std::max(high, *chart.threshold);
    }
    if (high - low < 1e-12) {
        high = low + 1;
    }
    // Headroom of 8 percent keeps the highest point off the frame: 0 to 100 becomes 0 to 108.
    // All-zero data has been widened to 0 to 1 before this.
    return {low, high + (high - low) * 0.08};
}

// Whole numbers print without decimals, others with at most three: 2.5 goes from "2.500" to "2.5".
// The decimal point stops the loop, so a value that rounds to "0.000" ends as "0".
std::string number_text(double value) {
    if (std::fabs(value - std::round(value)) < 1e-9) {
        return fmt::format("{}", static_cast<long long>(std::round(value)));
    }
    std::string text = fmt::format("{:.3f}", value);
    while (text.back() == '0') {
        text.pop_back();
    }
    if (text.back() == '.') {
        text.pop_back();
    }
    return text;
}

}  // namespace

// Works in one pass over the input, so the ampersands it adds are not escaped again. Both quote
// marks are covered, which makes the result usable in attribute values as well as in text. The
// bytes of multi-byte UTF-8 characters pass through unchanged.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Aims at about five steps of a round size and accepts the first that gives at most six. For 0 to
// 108 the raw step is 21.6 and the magnitude 10; a step of 10 gives 10.8 intervals, 20 gives 5.4,
// so the ticks are 0, 20, 40, 60, 80 and 100.
std::vector<double> nice_ticks(double low, double high, bool whole) {
    if (!std::isfinite(low) || !std::isfinite(high) || high <= low) {
        return {low};
    }
    double raw_step = (high - low) / 5;
    double magnitude = std::pow(10, std::floor(std::log10(raw_step)));
    double step = magnitude;
    for (double factor : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        step = factor * magnitude;
        // For counts, fractional steps are passed over: 0 to 14 rejects 2 as too fine, skips 2.5
        // and settles on 5.
        if (whole && step != std::floor(step)) {
            continue;
        }
        if ((high - low) / step <= 6) {
            break;
        }
    }
    // On a very short range every candidate may be below 1, as for 0 to 0.4, where the loop ends
    // at 0.1.
    if (whole) {
        step = std::max(step, 1.0);
    }
    std::vector<double> ticks;
    // Multiples of the step, not a running sum, so that errors do not add up.
    for (auto k = static_cast<long long>(std::ceil(low / step - 1e-9));
         static_cast<double>(k) * step <= high + step * 1e-9; ++k) {
        ticks.push_back(static_cast<double>(k) * step);
    }
    return ticks;
}

std::string render_svg_chart(const Chart& chart) {
    const Range xr = x_range(chart);
    const Range yr = y_range(chart);
    const double plot_w = WIDTH - LEFT - RIGHT;
    const double plot_h = HEIGHT - TOP - BOTTOM;
    auto px = [&](double x) { return LEFT + (x - xr.low) / (xr.high - xr.low) * plot_w; };
    // SVG counts y downwards, so the value is subtracted from the bottom edge: yr.low lands at 232
    // and yr.high at 36.
    auto py = [&](double y) { return TOP + plot_h - (y - yr.low) / (yr.high - yr.low) * plot_h; };

    std::string svg = fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"{0}\" height=\"{1}\" "
        "viewBox=\"0 0 {0} {1}\" role=\"img\" aria-label=\"{2}\">\n",
        WIDTH, HEIGHT, html_escape(chart.title));
    svg += fmt::format("<text class=\"title\" x=\"{}\" y=\"18\">{}</text>\n", LEFT,
                       html_escape(chart.title));
    // Ticks are chosen and placed in the data's own unit; y_scale changes only the label, so 0.5
    // with a scale of 100 reads 50.
    for (double tick : nice_ticks(yr.low, yr.high)) {
        double y = py(tick);
        svg += fmt::format(
            "<line class=\"grid\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\"/>"
            "<text class=\"tick\" x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"end\">{}{}</text>\n",
            LEFT, y, LEFT + plot_w, y, LEFT - 6, y + 4, number_text(tick * chart.y_scale),
            html_escape(chart.y_unit));
    }
    for (double tick : nice_ticks(xr.low, xr.high, chart.x_counts)) {
        double x = px(tick);
        svg += fmt::format(
            "<line class=\"axis\" x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\"/>"
            "<text class=\"tick\" x=\"{0:.1f}\" y=\"{3:.1f}\" text-anchor=\"middle\">{4}</text>\n",
            x, TOP + plot_h, TOP + plot_h + 4, TOP + plot_h + 16, number_text(tick));
    }
    svg += fmt::format(
        "<rect class=\"frame\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>\n"
        "<text class=\"label\" x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">{}</text>\n"
        "<text class=\"label\" transform=\"translate(14 {:.1f}) rotate(-90)\" "
        "text-anchor=\"middle\">{}</text>\n",
        LEFT, TOP, plot_w, plot_h, LEFT + plot_w / 2, HEIGHT - 8, html_escape(chart.x_label),
        TOP + plot_h / 2, html_escape(chart.y_label));
    if (chart.threshold && std::isfinite(*chart.threshold)) {
        double y = py(*chart.threshold);
        svg += fmt::format(
            "<line class=\"threshold\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\"/>"
            "<text class=\"threshold-label\" x=\"{:.1f}\" y=\"{:.1f}\" "
            "text-anchor=\"end\">{}</text>\n",
            LEFT, y, LEFT + plot_w, y, LEFT + plot_w - 4, y - 4,
            html_escape(chart.threshold_label));
    }
    // Walks the series backwards, because the legend is laid out from the right edge to the left.
    // The first series is therefore painted last and lies on top where lines cross.
    double legend_x = LEFT + plot_w;
    for (auto it = chart.series.rbegin(); it != chart.series.rend(); ++it) {
        const ChartSeries& series = *it;
        std::string points;
        std::string markers;
        for (const auto& [x, y] : series.points) {
            // A skipped point leaves no gap: the line joins its two neighbours directly.
            if (!std::isfinite(x) || !std::isfinite(y)) {
                continue;
            }
            points += fmt::format("{:.1f},{:.1f} ", px(x), py(y));
            markers += fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"2.5\" fill=\"{}\"/>",
                                   px(x), py(y), html_escape(series.color));
        }
        // A series without drawable points gets no line but keeps its legend entry.
        if (!points.empty()) {
            points.pop_back();
            svg += fmt::format(
                "<polyline class=\"series\" fill=\"none\" stroke=\"{}\" points=\"{}\"/>{}\n",
                html_escape(series.color), points, markers);
        }
        // The legend, right-aligned above the plot, last series rightmost.
        double text_w = 7.0 * static_cast<double>(series.name.size());
        legend_x -= text_w;
        svg += fmt::format(
            "<rect x=\"{:.1f}\" y=\"24\" width=\"10\" height=\"10\" fill=\"{}\"/>"
            "<text class=\"legend\" x=\"{:.1f}\" y=\"33\">{}</text>\n",
            legend_x - 14, html_escape(series.color), legend_x, html_escape(series.name));
        legend_x -= 24;
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace quarvel
