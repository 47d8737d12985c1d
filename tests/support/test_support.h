#pragma once
// Helpers shared by the tests: scratch directories, paths of the build, box facts, error causes.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quarvel/core/errors.h"
#include "quarvel/core/run_process.h"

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
// The built quarvel started in `dir` with `args`, as from a shell there; at most 30 s. POSIX
// hosts only (posix/run_quarvel_in.cpp).
RunResult run_quarvel_in(const std::filesystem::path& dir, const std::vector<std::string>& args);
// A probe program of tests/support/programs.
std::filesystem::path test_program(const std::string& name);
// A stand-in for an external tool, of testbed/tools (load_tool_stand_in,
// scripted_frame_reader, ts_http_camera).
std::filesystem::path tool_stand_in(const std::string& name);
// The stand-in for the load tools (testbed/tools/load_tool_stand_in.cpp): it prints its
// arguments one per line on standard output, "stand-in started" on standard error, and
// "stand-in terminated" on standard error when SIGTERM ends it.
std::filesystem::path load_tool_stand_in();

// Waits (at most `timeout_s`) until the file contains `text`; false when it never did.
bool wait_for_file_text(const std::filesystem::path& path, const std::string& text,
                        double timeout_s = 5);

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
