/*
 * Turns the remaining seconds into text and hands it to the console at a limited rate.
 * sleep_with_progress() fixes the end time once, then alternates between updating the line and
 * sleeping until that time.
 */
#include "quarvel/core/progress_line.h"

#include <algorithm>
#include <cmath>

#include "quarvel/core/console.h"
#include "quarvel/core/interruption.h"

namespace quarvel {

std::string progress_text(std::string_view what, double seconds_left) {
    std::string text(what);
    // Negated so that NaN also ends here and never reaches the integer cast.
    if (!(seconds_left > 0)) {
        return text + ": finishing...";
    }
    return text + ": " + std::to_string(static_cast<long long>(std::ceil(seconds_left))) +
           " s left";
}

ProgressLine::ProgressLine(std::string what)
    : what_(std::move(what)), enabled_(console::progress_enabled()) {}

ProgressLine::~ProgressLine() {
    if (shown_) {
        console::end_progress();
    }
}

void ProgressLine::update(double seconds_left) {
    if (!enabled_) {
        return;
    }
    auto now = std::chrono::steady_clock::now();
    // The first call must pass whatever the clock says, because shown_at_ holds no real time yet.
    if (shown_ && now - shown_at_ < std::chrono::milliseconds(500)) {
        return;
    }
    console::show_progress(progress_text(what_, seconds_left));
    shown_ = true;
    shown_at_ = now;
}

void sleep_with_progress(double seconds, std::string_view what) {
    if (!console::progress_enabled()) {
        interruptible_sleep(seconds);
        return;
    }
    ProgressLine line{std::string(what)};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return;
        }
        line.update(left);
        // With 2.5 seconds left this sleeps 1, 1 and about 0.5 seconds. Measuring the rest anew
        // each round keeps oversleeping from adding up.
        interruptible_sleep(std::min(left, 1.0));
    }
}

}  // namespace quarvel
