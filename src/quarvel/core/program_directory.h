#pragma once

#include <filesystem>

namespace quarvel {

// The directory of the running executable, symbolic links resolved: relative tool, media
// and configuration paths are found there.
std::filesystem::path program_directory();

// Tests stand in for an installed program directory.
void set_program_directory(std::filesystem::path directory);

}  // namespace quarvel
