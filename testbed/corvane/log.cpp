/*
 * Writes timestamped lines to stderr; each is built before the mutex is taken, so the lock covers
 * just the write and flush and keeps lines from different threads whole.
 */
#include "log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace standin {
namespace {

std::atomic<bool> enabled{true};

}  // namespace

void set_log_enabled(bool on) {
    enabled = on;
}

void log_line(std::string_view message) {
    if (!enabled) {
        return;
    }
    static std::mutex mutex;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Adding 1000 and dropping the first digit pads the milliseconds: 7 becomes "1007", then
    // "007".
    std::string line = std::string(stamp) + "." + std::to_string(1000 + millis).substr(1) + " " +
                       std::string(message) + "\n";
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace standin
