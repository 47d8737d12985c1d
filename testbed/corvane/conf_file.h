// The server's own configuration file, etc/corvane.conf: "key=value" lines, "[section]" lines and
// "#" comments. Only the API port matters to the stand-in.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace standin {

inline constexpr int DEFAULT_PORT = 7001;

// Keys of every section in one map (a later line wins). Blanks around keys and values are dropped.
std::map<std::string, std::string> parse_conf_text(std::string_view text);

// The port of the file, DEFAULT_PORT when it names none. Throws std::runtime_error when the file
// cannot be read or the port is not a number from 1 to 65535.
int read_conf_port(const std::filesystem::path& conf_path);

}  // namespace standin
