#pragma once
// Helpers shared by the tests: scratch directories, paths of the build, box facts, error causes.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quarvel/core/errors.h"

namespace quarvel::testkit {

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

// The KEY=VALUE facts of a simulated box's box.env (values written with printf %q; only the
// backslash escapes are undone, which is all our values need).
std::map<std::string, std::string> read_box_env(const std::string& path);

// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// Whether `text` contains `part`.
bool contains(const std::string& text, const std::string& part);

// The message of an error's one cause; "causes: N" when it has not exactly one.
std::string cause_text(const QuarvelError& error);

}  // namespace quarvel::testkit
