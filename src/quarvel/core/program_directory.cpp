/*
 * Finds the program's directory and resolves relative paths against it and the install
 * directories. An override, when set, wins over the running executable's directory. It is one
 * process-wide value without a lock, so set it before other threads look up paths.
 */
#include "quarvel/core/program_directory.h"

#include "quarvel/core/running_executable.h"

#include <array>
#include <optional>

namespace quarvel {
namespace {

std::optional<std::filesystem::path>& override_directory() {
    static std::optional<std::filesystem::path> directory;
    return directory;
}

}  // namespace

std::filesystem::path program_directory() {
    if (override_directory()) {
        return *override_directory();
    }
    auto executable = running_executable();
    return executable ? executable->parent_path() : std::filesystem::current_path();
}

void set_program_directory(std::filesystem::path directory) {
    override_directory() = std::move(directory);
}

std::filesystem::path resolve_program_path(const std::filesystem::path& relative) {
    const auto directory = program_directory();
    const std::array<std::filesystem::path, 3> candidates{
        directory, directory / QUARVEL_BIN_TO_TOOLS, directory / QUARVEL_BIN_TO_DATA};
    for (const auto& base : candidates) {
        // With an error code, exists() answers false for a path it cannot examine instead of
        // throwing, so the next candidate is tried.
        std::error_code ec;
        // An absolute `relative` replaces the base.
        auto path = (base / relative).lexically_normal();
        if (std::filesystem::exists(path, ec)) {
            return path;
        }
    }
    return (directory / relative).lexically_normal();
}

}  // namespace quarvel
