#include "quarvel/results/atomic_file.h"

#include <filesystem>

#include "quarvel/core/host_file.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// Removes the temporary file unless it was renamed into place.
class TempFileGuard {
public:
    explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
    ~TempFileGuard() {
        if (!path_.empty()) {
            remove_file(path_);
        }
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void release() { path_.clear(); }

private:
    std::string path_;
};

}  // namespace

void write_file_atomically(const std::string& path, std::string_view content) {
    fs::path target(path);
    fs::path directory = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::string temp_path;
    HostFile file =
        HostFile::create_unique((directory / ("." + target.filename().string() + ".")).string(),
                                temp_path, "Unable to create a temporary file beside " + path);
    TempFileGuard guard(temp_path);
    // A unique file is private; the result gets the permissions any new file of the user gets.
    file.take_default_permissions();
    file.write_all(content, "Unable to write " + temp_path);
    file.sync("Unable to flush " + temp_path);
    file.close();
    replace_file(temp_path, path, "Unable to replace " + path);
    guard.release();
}

}  // namespace quarvel
