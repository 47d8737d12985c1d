#pragma once
// Replacing a file so that a reader sees the old content or the new, never a part.

#include <string>
#include <string_view>

namespace quarvel {

// Writes `content` to a temporary file in the directory of `path`, flushes it to the disk and
// renames it over `path`. The temporary file is removed when any step fails. Throws
// SystemError naming the step.
void write_file_atomically(const std::string& path, std::string_view content);

}  // namespace quarvel
