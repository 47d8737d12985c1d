/*
 * Turns Windows error codes into SystemError values that carry the code and the system's
 * description of it.
 */
#include "quarvel/core/windows/windows_error.h"

#include <windows.h>

#include "quarvel/core/text.h"
#include "quarvel/core/windows/wide_text.h"

namespace quarvel {

SystemError windows_error(const std::string& what) {
    return windows_error(what, GetLastError());
}

SystemError windows_error(const std::string& what, unsigned long code) {
    return SystemError(what, static_cast<int>(code), windows_error_text(code));
}

std::string windows_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With the allocate flag Windows stores a new buffer's address in this pointer, hence the cast
    // and LocalFree below.
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // A code without a message, say 12345, gives "error 12345".
    std::string description =
        length > 0 ? narrow(std::wstring(buffer, length)) : "error " + std::to_string(code);
    LocalFree(buffer);
    return std::string(trim(description));
}

}  // namespace quarvel
