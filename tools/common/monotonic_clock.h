// The tools' one clock for pacing, timeouts and logs: CLOCK_MONOTONIC, and on Windows the
// performance counter (steady_clock of mingw-w64), which the loop's timers use too.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <chrono>
#else
#include <time.h>
#endif

namespace toolkit {

inline std::int64_t monotonic_ns() {
#ifdef _WIN32
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
#else
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
#endif
}

}  // namespace toolkit
