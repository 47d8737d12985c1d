#pragma once
// Where the running program's executable is, as the host tells it.

#include <filesystem>
#include <optional>

namespace quarvel {

// Symbolic links resolved; absent when the host does not tell.
std::optional<std::filesystem::path> running_executable();

}  // namespace quarvel
