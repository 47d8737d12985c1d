#include "quarvel/core/program_directory.h"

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
    std::error_code ec;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : executable.parent_path();
}

void set_program_directory(std::filesystem::path directory) {
    override_directory() = std::move(directory);
}

std::filesystem::path resolve_program_path(const std::filesystem::path& relative) {
    const auto directory = program_directory();
    const std::array<std::filesystem::path, 3> candidates{
        directory, directory / QUARVEL_BIN_TO_TOOLS, directory / QUARVEL_BIN_TO_DATA};
    for (const auto& base : candidates) {
        std::error_code ec;
        auto path = (base / relative).lexically_normal();
        if (std::filesystem::exists(path, ec)) {
            return path;
        }
    }
    return (directory / relative).lexically_normal();
}

}  // namespace quarvel
