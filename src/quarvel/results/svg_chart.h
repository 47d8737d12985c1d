#pragma once
// Small line charts drawn as inline SVG, so that the report needs no script and no network.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarvel {

struct ChartSeries {
    std::string name;
    std::string color;                              // a CSS colour
    std::vector<std::pair<double, double>> points;  // (x, y); non-finite points are skipped
};

struct Chart {
    std::string title;
    std::string x_label;
    std::string y_label;
    std::vector<ChartSeries> series;
    std::optional<double> threshold;  // a dashed red line across the chart
    std::string threshold_label;
    double y_scale = 1;     // the tick labels show y times this (1 for plain, 100 for percent)
    std::string y_unit;     // after each tick label
    bool x_counts = false;  // the x axis counts things (cameras): ticks at whole numbers only
};

// An <svg> element of fixed size with axes, ticks, one line per series and a legend.
std::string render_svg_chart(const Chart& chart);

// Text made safe inside HTML and SVG elements and attributes.
std::string html_escape(std::string_view text);

// Between 4 and 10 round tick values that cover [low, high]; with `whole`, only whole numbers
// (fewer ticks on a short range rather than fractions of a camera).
std::vector<double> nice_ticks(double low, double high, bool whole = false);

}  // namespace quarvel
