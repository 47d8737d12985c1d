#pragma once

#include <filesystem>

namespace quarvel {

// The directory of the running executable, symbolic links resolved: relative tool, media
// and configuration paths are found there.
std::filesystem::path program_directory();

// Tests stand in for an installed program directory.
void set_program_directory(std::filesystem::path directory);

// A relative tool or media path as the program finds it: beside the executable (the build's
// dist/ directory, or a program directory copied as it is), else where an install put it (the
// executable in PREFIX/bin, the tools in PREFIX/libexec/quarvel, the media in
// PREFIX/share/quarvel). When it is in none of them, the path beside the executable, so that
// the error names it there.
std::filesystem::path resolve_program_path(const std::filesystem::path& relative);

}  // namespace quarvel
