#pragma once
// Whether a results file can be written where the command line asks, checked before the run
// begins, so that a long run never ends with nowhere to put its results.

#include <optional>
#include <string>

namespace quarvel {

// What is wrong with `path` as a file to create or replace; absent when it will do. The
// file is replaced by renaming a temporary file in its directory, so the directory must
// exist and be writable, and the path must not name a directory.
std::optional<std::string> output_path_problem(const std::string& path);

}  // namespace quarvel
