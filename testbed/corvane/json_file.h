// The server's state files (sessions, cameras, storage ids): read whole, written atomically, so a
// stop at any moment leaves either the old or the new file.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

namespace standin {

// No value when the file does not exist; throws std::runtime_error when it exists but cannot be
// read or is not JSON.
std::optional<nlohmann::ordered_json> read_json_file(const std::filesystem::path& path);

// Writes through a temporary file beside it and renames it into place; mode 0600, since the files
// hold session digests. Throws std::runtime_error on failure.
void write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value);

}  // namespace standin
