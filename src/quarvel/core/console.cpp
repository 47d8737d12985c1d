/*
 * Sends console text down one path: write() removes a shown progress line, escapes the text and
 * hands it to write_raw(), which records the errno of a failure in g_loss_errno. Once that is
 * non-zero, lost() is true and write_raw() refuses further text. The two streams feed write(),
 * while progress output goes straight to write_raw(), because write() would escape its erase
 * sequence.
 */
#include "quarvel/core/console.h"

#include <atomic>
#include <cerrno>
#include <streambuf>

#include "quarvel/core/console_stream.h"
#include "quarvel/core/control_chars.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/log.h"

namespace quarvel::console {
namespace {

std::atomic<int> g_loss_errno{0};

void mark_lost(int error_number) {
    int expected = 0;
    // Only the first failure replaces the 0, so the log entry and the interrupt happen once even
    // when two threads fail together, and the first cause is kept.
    if (!g_loss_errno.compare_exchange_strong(expected, error_number)) {
        return;
    }
    if (error_number == EPIPE) {
        log::write("The console's reader has gone; nothing more is shown on the console.");
        interruption::raise_interrupt(interruption::BROKEN_PIPE_SIGNAL);
    } else {
        log::write("The console cannot be written to (errno " + std::to_string(error_number) +
                   "); nothing more is shown on the console.");
    }
}

class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(Stream stream) : stream_(stream) {}

protected:
    // Claims the full size whatever write() returned, since a smaller count would make the ostream
    // set badbit.
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        write(stream_, std::string_view(data, static_cast<std::size_t>(size)));
        return size;
    }
    // No put area is ever set, so single characters arrive here one by one. not_eof() keeps the
    // result from reading as a failure.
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

bool write_raw(Stream stream, std::string_view text);

}  // namespace

bool write(Stream stream, std::string_view text) {
    end_progress();
    // Much of what is shown comes from the box, the server or the tools; the program's own
    // control of the terminal (the progress line) does not pass here.
    return write_raw(stream, escape_control_chars(text, LineLayout::kept));
}

bool progress_enabled() {
    return !lost() && stream_is_terminal(Stream::Out);
}

void show_progress(std::string_view text) {
    if (!progress_enabled()) {
        return;
    }
    std::string line(ERASE_LINE);
    append_escaping_control_chars(line, text);
    g_progress_shown = write_raw(Stream::Out, line);
}

void end_progress() {
    // Clearing the flag in the same step as reading it lets one caller alone erase the line.
    if (g_progress_shown.exchange(false)) {
        write_raw(Stream::Out, ERASE_LINE);
    }
}

namespace {

bool write_raw(Stream stream, std::string_view text) {
    if (lost()) {
        return false;
    }
    if (int error_number = write_to_stream(stream, text)) {
        mark_lost(error_number);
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
    // The buffer is constructed before the stream that points to it, and so destroyed after it.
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
