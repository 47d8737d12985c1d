/*
 * Looks at the path and then at its parent directory, and returns the first problem found as text
 * ready for a message.
 */
#include "quarvel/results/output_path_check.h"

#include <filesystem>

#include "quarvel/core/host_file.h"
#include "quarvel/core/quoted.h"

namespace quarvel {

std::optional<std::string> output_path_problem(const std::string& path) {
    namespace fs = std::filesystem;
    if (path.empty()) {
        return "the file name is empty";
    }
    fs::path target(path);
    // With an error code passed in, the file system queries return false on failure instead of
    // throwing.
    std::error_code ec;
    if (fs::is_directory(target, ec)) {
        return quoted(path) + " is a directory";
    }
    // A bare name such as "out.json" has an empty parent, which stands for the working directory.
    fs::path directory = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    if (!fs::exists(directory, ec)) {
        return "the directory " + quoted(directory.string()) + " does not exist";
    }
    if (!fs::is_directory(directory, ec)) {
        return quoted(directory.string()) + " is not a directory";
    }
    if (auto reason = directory_not_writable(directory.string())) {
        return "the directory " + quoted(directory.string()) + " is not writable (" + *reason + ")";
    }
    return std::nullopt;
}

}  // namespace quarvel
