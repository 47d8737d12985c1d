/*
 * Converts text between UTF-8 and UTF-16, calling Windows twice each way: once for the length,
 * once to fill a string of that size.
 */
#include "quarvel/core/windows/wide_text.h"

#include <windows.h>

namespace quarvel {

std::wstring wide(const std::string& text) {
    if (text.empty()) {
        // Windows treats a zero input length as an error, so empty text returns early.
        return {};
    }
    // The explicit input length keeps a terminator out of the count.
    int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        length);
    return result;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                     nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        length, nullptr, nullptr);
    return result;
}

}  // namespace quarvel
