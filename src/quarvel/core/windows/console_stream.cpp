/*
 * Writes text to the process's standard output or error and tells whether a stream is a console.
 * Each write looks the handle up afresh, then goes to the console as UTF-16 or to a file or pipe
 * as unchanged bytes. Failures come back as errno values, with 0 for success.
 */
#include "quarvel/core/console_stream.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "quarvel/core/windows/wide_text.h"

namespace quarvel::console {
namespace {

HANDLE handle_of(Stream stream) {
    return GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool is_console(HANDLE handle) {
    // The mode itself is not used: the query succeeds for console handles only, which is the test.
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

// The progress line moves with the terminal's escape sequences, which a console understands
// once asked to.
void enable_escapes(HANDLE handle) {
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

int error_number_of(DWORD code) {
    // Both codes mean that the pipe's reader has gone, which callers can tell from other failures
    // by EPIPE.
    return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA ? EPIPE : EIO;
}

}  // namespace

int write_to_stream(Stream stream, std::string_view text) {
    HANDLE handle = handle_of(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return EBADF;
    }
    if (is_console(handle)) {
        // A console shows UTF-16; bytes written to it would be read in the console's code page.
        std::wstring wide_text = wide(std::string(text));
        std::wstring_view left = wide_text;
        while (!left.empty()) {
            DWORD written = 0;
            // Counted in UTF-16 units, not bytes: 40000 units go out as 16384, 16384 and 7232 when
            // each call takes its whole chunk.
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left.size(), 16384));
            if (!WriteConsoleW(handle, left.data(), chunk, &written, nullptr)) {
                return error_number_of(GetLastError());
            }
            left.remove_prefix(written);
        }
        return 0;
    }
    while (!text.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
        if (!WriteFile(handle, text.data(), chunk, &written, nullptr)) {
            return error_number_of(GetLastError());
        }
        text.remove_prefix(written);
    }
    return 0;
}

bool stream_is_terminal(Stream stream) {
    HANDLE handle = handle_of(stream);
    if (!is_console(handle)) {
        return false;
    }
    // The initialiser runs once, on the first call that finds a console; the comma makes the value
    // true whether or not the mode could be changed.
    static const bool escapes = (enable_escapes(handle), true);
    return escapes;
}

}  // namespace quarvel::console
