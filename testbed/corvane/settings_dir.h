// The server user's settings directory, where ".ini" files override the server's defaults:
// "{home}/.config/zv_ini" of a normal user, "/etc/zv_ini" for root. The benchmark binds its own
// directory over it while the server is stopped; the stand-in reads it at start.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace standin {

// The directory of the user the process runs as.
std::filesystem::path own_settings_dir();

// "{section}.{key}" -> value for every "key=value" line of every "{section}.ini" in the
// directory; empty when the directory does not exist.
std::map<std::string, std::string> read_settings_dir(const std::filesystem::path& dir);

}  // namespace standin
