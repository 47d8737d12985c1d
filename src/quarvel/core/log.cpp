#include "quarvel/core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "quarvel/core/platform_errors.h"

namespace quarvel::log {
namespace {

std::mutex g_mutex;
int g_fd = -1;

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // A full disk must not end the run; the console still shows the report.
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0600);
    if (fd < 0) {
        throw SystemError("Unable to open the log file '" + path + "'", errno);
    }
    std::lock_guard lock(g_mutex);
    if (g_fd >= 0) {
        ::close(g_fd);
    }
    g_fd = fd;
}

void close() {
    std::lock_guard lock(g_mutex);
    if (g_fd >= 0) {
        ::close(g_fd);
        g_fd = -1;
    }
}

bool is_open() {
    std::lock_guard lock(g_mutex);
    return g_fd >= 0;
}

void write(std::string_view message) {
    write_with_trace(message, {});
}

void write_with_trace(std::string_view message, std::string_view trace) {
    std::string entry = now_timestamp();
    entry.reserve(entry.size() + message.size() + trace.size() + 3);
    entry += ' ';
    entry += message;
    entry += '\n';
    if (!trace.empty()) {
        entry += trace;
        if (trace.back() != '\n') {
            entry += '\n';
        }
    }
    std::lock_guard lock(g_mutex);
    if (g_fd >= 0) {
        write_all(g_fd, entry);
    }
}

}  // namespace quarvel::log
