#include "quarvel/core/host_file.h"

#include <windows.h>

#include <random>
#include <utility>

#include "quarvel/core/platform_errors.h"
#include "quarvel/core/windows/wide_text.h"
#include "quarvel/core/windows/windows_error.h"

namespace quarvel {
namespace {

HANDLE handle_of(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t stored(HANDLE handle) {
    return reinterpret_cast<std::intptr_t>(handle);
}

// Others may read the program's files while it writes them (a log followed in a viewer).
constexpr DWORD SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string random_suffix() {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<int> pick(0, sizeof LETTERS - 2);
    std::string suffix;
    for (int i = 0; i < 8; ++i) {
        suffix += LETTERS[pick(device)];
    }
    return suffix;
}

bool write_whole(HANDLE handle, std::string_view data) {
    while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, data.data(), chunk, &written, nullptr)) {
            return false;
        }
        data.remove_prefix(written);
    }
    return true;
}

}  // namespace

// Handles are created without inheritance (no security attributes), so no child gets them.
std::optional<HostFile> HostFile::open_to_read(const std::string& path, const std::string& what) {
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_READ, SHARING, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return std::nullopt;
        }
        throw windows_error(what, code);
    }
    return HostFile(stored(handle));
}

HostFile HostFile::create(const std::string& path, Creation creation, int /*permissions*/,
                          const std::string& what) {
    // Append-only access makes every write land at the end, as O_APPEND does.
    DWORD access =
        creation == Creation::TruncateAppend ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE;
    HANDLE handle = CreateFileW(wide(path).c_str(), access, SHARING, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw windows_error(what);
    }
    return HostFile(stored(handle));
}

HostFile HostFile::create_unique(const std::string& stem, std::string& path,
                                 const std::string& what) {
    // Bounded: a clash of eight random characters a hundred times over means something else.
    for (int attempt = 0;; ++attempt) {
        std::string candidate = stem + random_suffix();
        HANDLE handle = CreateFileW(wide(candidate).c_str(), GENERIC_READ | GENERIC_WRITE, SHARING,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            path = candidate;
            return HostFile(stored(handle));
        }
        DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS || attempt == 100) {
            throw windows_error(what, code);
        }
    }
}

std::size_t HostFile::read(char* buffer, std::size_t size, const std::string& what) {
    DWORD got = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(handle_of(handle_), buffer, chunk, &got, nullptr)) {
        DWORD code = GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
            return 0;
        }
        throw windows_error(what, code);
    }
    return got;
}

void HostFile::write_all(std::string_view data, const std::string& what) {
    if (!write_whole(handle_of(handle_), data)) {
        throw windows_error(what);
    }
}

bool HostFile::try_write_all(std::string_view data) noexcept {
    return write_whole(handle_of(handle_), data);
}

void HostFile::sync(const std::string& what) {
    if (!FlushFileBuffers(handle_of(handle_))) {
        throw windows_error(what);
    }
}

void HostFile::take_default_permissions() noexcept {}

void HostFile::close() noexcept {
    if (handle_ != NONE) {
        CloseHandle(handle_of(std::exchange(handle_, NONE)));
    }
}

void HostFile::close_written(const std::string& what) {
    if (handle_ != NONE && !CloseHandle(handle_of(std::exchange(handle_, NONE)))) {
        throw windows_error(what);
    }
}

// A program that holds the old file open without sharing its deletion (a viewer, a virus scanner
// looking at a new file) makes the rename fail while it holds it; such holds are short, so the
// rename is tried again for up to a second. Plain sleeps: the last results of an interrupted run
// are written after the interruption too.
constexpr int REPLACE_ATTEMPTS = 20;
constexpr DWORD REPLACE_RETRY_MS = 50;

void replace_file(const std::string& from, const std::string& to, const std::string& what) {
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return;
        }
        DWORD error = GetLastError();
        bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        if (!held || attempt == REPLACE_ATTEMPTS) {
            throw windows_error(what, error);
        }
        Sleep(REPLACE_RETRY_MS);
    }
}

void remove_file(const std::string& path) noexcept {
    DeleteFileW(wide(path).c_str());
}

std::optional<std::string> directory_not_writable(const std::string& directory) {
    // The directory's access control list decides, so the one sure test is to create a file.
    std::wstring probe = wide(directory + "\\.quarvel-write-test-" + random_suffix());
    HANDLE handle = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        std::string reason = windows_error("", GetLastError()).what();
        return reason.substr(2);  // without the ": " of the empty "what"
    }
    CloseHandle(handle);
    return std::nullopt;
}

}  // namespace quarvel
