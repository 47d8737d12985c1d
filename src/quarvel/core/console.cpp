#include "quarvel/core/console.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <streambuf>

#include "quarvel/core/interruption.h"
#include "quarvel/core/log.h"

namespace quarvel::console {
namespace {

std::atomic<int> g_loss_errno{0};

void mark_lost(int error_number) {
    int expected = 0;
    if (!g_loss_errno.compare_exchange_strong(expected, error_number)) {
        return;
    }
    if (error_number == EPIPE) {
        log::write("The console's reader has gone; nothing more is shown on the console.");
        interruption::raise_interrupt(SIGPIPE);
    } else {
        log::write("The console cannot be written to (errno " + std::to_string(error_number) +
                   "); nothing more is shown on the console.");
    }
}

int fd_of(Stream stream) {
    return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
}

class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(Stream stream) : stream_(stream) {}

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        write(stream_, std::string_view(data, static_cast<std::size_t>(size)));
        return size;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            char ch = traits_type::to_char_type(c);
            write(stream_, std::string_view(&ch, 1));
        }
        return traits_type::not_eof(c);
    }

private:
    Stream stream_;
};

// Moves to the start of the line and erases it.
constexpr std::string_view ERASE_LINE = "\r\033[K";

std::atomic<bool> g_progress_shown{false};

bool write_raw(int fd, std::string_view text);

}  // namespace

bool write(Stream stream, std::string_view text) {
    end_progress();
    return write_raw(fd_of(stream), text);
}

bool progress_enabled() {
    return !lost() && ::isatty(STDOUT_FILENO) == 1;
}

void show_progress(std::string_view text) {
    if (!progress_enabled()) {
        return;
    }
    std::string line(ERASE_LINE);
    line += text;
    g_progress_shown = write_raw(STDOUT_FILENO, line);
}

void end_progress() {
    if (g_progress_shown.exchange(false)) {
        write_raw(STDOUT_FILENO, ERASE_LINE);
    }
}

namespace {

bool write_raw(int fd, std::string_view text) {
    while (!text.empty()) {
        if (lost()) {
            return false;
        }
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Someone made the shared terminal non-blocking: wait as a blocking write would.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        mark_lost(errno);
        return false;
    }
    return true;
}

}  // namespace

bool lost() {
    return g_loss_errno.load() != 0;
}

int errno_of_loss() {
    return g_loss_errno.load();
}

std::ostream& out() {
    static ConsoleBuffer buffer(Stream::Out);
    static std::ostream stream(&buffer);
    return stream;
}

std::ostream& err() {
    static ConsoleBuffer buffer(Stream::Err);
    static std::ostream stream(&buffer);
    return stream;
}

}  // namespace quarvel::console
