#pragma once
// The run's results as one self-contained HTML page: a summary, plots per load test and
// across load tests. Styles and charts are inline; the page loads nothing.

#include <string>

#include "quarvel/results/run_results.h"

namespace quarvel {

std::string render_html_report(const RunResults& results);

}  // namespace quarvel
