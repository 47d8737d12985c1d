/*
 * Finds the program's own file through the /proc/self/exe link; no value when that cannot be read.
 */
#include "quarvel/core/running_executable.h"

namespace quarvel {

std::optional<std::filesystem::path> running_executable() {
    std::error_code ec;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    return executable;
}

}  // namespace quarvel
