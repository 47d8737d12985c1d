#include "common/system_error.h"

#include <winsock2.h>
// After Winsock's header, which <windows.h> would otherwise replace with the old one.
#include <windows.h>

#include <cstring>
#include <string>

namespace toolkit {

// Winsock's errors (10000 and up) in the system's words; the C library's errno values as on
// Linux.
std::string error_text(int error_number) {
    if (error_number < WSABASEERR) {
        return std::strerror(error_number);
    }
    char text[512] = {};
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(error_number),
                         MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(error_number) : message;
}

SystemError::SystemError(const std::string& what, int error_number)
    : std::runtime_error(what + ": " + error_text(error_number)) {}

}  // namespace toolkit
