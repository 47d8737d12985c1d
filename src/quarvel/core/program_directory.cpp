#include "quarvel/core/program_directory.h"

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

}  // namespace quarvel
