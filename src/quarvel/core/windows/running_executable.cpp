/*
 * Gets the path of the running program's own file from Windows and returns it in canonical form,
 * or as Windows gave it when that fails.
 */
#include "quarvel/core/running_executable.h"

#include <windows.h>

#include <string>

namespace quarvel {

std::optional<std::filesystem::path> running_executable() {
    // Long paths may exceed MAX_PATH: grow until the name fits.
    std::wstring name(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) {
            return std::nullopt;
        }
        // A cut-off name returns the buffer size itself, so only a smaller length is complete.
        // Eight tries go from 260 to 33280 characters.
        if (length < name.size()) {
            name.resize(length);
            std::error_code ec;
            auto resolved = std::filesystem::canonical(std::filesystem::path(name), ec);
            return ec ? std::filesystem::path(name) : resolved;
        }
        name.resize(name.size() * 2);
    }
    return std::nullopt;
}

}  // namespace quarvel
