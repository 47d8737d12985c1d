#pragma once
// Helpers shared by the tests: scratch directories, paths of the build, error causes.

#include <filesystem>
#include <string>

#include "quarvel/core/errors.h"

namespace quarvel::testing {

// A fresh directory under the build tree, removed when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

std::filesystem::path dist_dir();
std::filesystem::path test_program(const std::string& name);

// The message of an error's one cause; "causes: N" when it has not exactly one.
std::string cause_text(const QuarvelError& error);

}  // namespace quarvel::testing
