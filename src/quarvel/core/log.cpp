#include "quarvel/core/log.h"

#include <ctime>
#include <mutex>

#include "quarvel/core/control_chars.h"
#include "quarvel/core/host_file.h"

namespace quarvel::log {
namespace {

std::mutex g_mutex;
HostFile g_file;

std::string now_timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return format_timestamp(now.tv_sec, now.tv_nsec);
}

}  // namespace

std::string format_timestamp(long long seconds, long long nanoseconds) {
    time_t t = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&t, &local);
    char buffer[64];
    size_t len = strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    std::string out(buffer, len);
    long long ms = nanoseconds / 1000000;
    out += '.';
    out += static_cast<char>('0' + ms / 100);
    out += static_cast<char>('0' + ms / 10 % 10);
    out += static_cast<char>('0' + ms % 10);
    return out;
}

void open(const std::string& path) {
    HostFile file = HostFile::create(path, HostFile::Creation::TruncateAppend, 0600,
                                     "Unable to open the log file '" + path + "'");
    std::lock_guard lock(g_mutex);
    g_file = std::move(file);
}

void close() {
    std::lock_guard lock(g_mutex);
    g_file.close();
}

bool is_open() {
    std::lock_guard lock(g_mutex);
    return static_cast<bool>(g_file);
}

void write(std::string_view message) {
    write_with_trace(message, {});
}

void write_with_trace(std::string_view message, std::string_view trace) {
    std::string entry = now_timestamp();
    entry.reserve(entry.size() + message.size() + trace.size() + 3);
    entry += ' ';
    // Entries quote the box's output and the server's replies: whoever reads the log with cat
    // or less must see their control characters, not have them act on the terminal.
    append_escaping_control_chars(entry, message, LineLayout::kept);
    entry += '\n';
    if (!trace.empty()) {
        append_escaping_control_chars(entry, trace, LineLayout::kept);
        if (trace.back() != '\n') {
            entry += '\n';
        }
    }
    std::lock_guard lock(g_mutex);
    if (g_file) {
        // A full disk must not end the run; the console still shows the report.
        g_file.try_write_all(entry);
    }
}

}  // namespace quarvel::log
