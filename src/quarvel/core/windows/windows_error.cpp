#include "quarvel/core/windows/windows_error.h"

#include <windows.h>

#include "quarvel/core/text.h"
#include "quarvel/core/windows/wide_text.h"

namespace quarvel {

SystemError windows_error(const std::string& what) {
    return windows_error(what, GetLastError());
}

SystemError windows_error(const std::string& what, unsigned long code) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string description =
        length > 0 ? narrow(std::wstring(buffer, length)) : "error " + std::to_string(code);
    LocalFree(buffer);
    return SystemError(what, static_cast<int>(code), std::string(trim(description)));
}

}  // namespace quarvel
